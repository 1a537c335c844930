#include <gtest/gtest.h>
#include <mvkfl/inventory/inventory.h>
#include <mvkfl/inventory/local_users.h>
#include <mvkfl/log/log.h>
#include <mvkfl/testing/reset.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>
#include <vector>

#include "../support/fork_child.h"
#include "../temp_folder.h"

using mvkfl::inventory::detail::Login;
using mvkfl::inventory::detail::LoginType;
using mvkfl::inventory::detail::User;
using testing_support::kChildSkip;
using testing_support::RunInChild;

namespace {

class LocalUsers : public ::testing::Test {
 protected:
  std::string File(const std::string& name) const { return folder_ / name; }

  mvkfl::test::TempFolder folder_;
};

// One login record. An empty host means a login at the machine, which the list reports as LOCAL; a
// host makes it REMOTE.
struct Record {
  short type;
  std::string user;
  std::string host;
  int64_t seconds;
};

// Writes the records in the given order, replacing the file. The process ids count up from 100,
// and the terminal is tty1 for an empty host and pts/0 otherwise.
void WriteWtmp(const std::string& path, const std::vector<Record>& records) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  int pid = 100;
  for (const Record& r : records) {
    struct utmp u;
    std::memset(&u, 0, sizeof(u));
    u.ut_type = r.type;
    u.ut_pid = pid++;
    std::strncpy(u.ut_line, r.host.empty() ? "tty1" : "pts/0", sizeof(u.ut_line));
    std::strncpy(u.ut_user, r.user.c_str(), sizeof(u.ut_user));
    std::strncpy(u.ut_host, r.host.c_str(), sizeof(u.ut_host));
    u.ut_tv.tv_sec = static_cast<int32_t>(r.seconds);
    // A fraction of a second that must not show up in the reported timestamps, which end at whole
    // seconds.
    u.ut_tv.tv_usec = 857000;
    out.write(reinterpret_cast<const char*>(&u), sizeof(u));
  }
}

// Builds the expected timestamp text independently of the code under test. gmtime_r keeps it free
// of the machine's time zone, so the fixed +0000 is right.
std::string Utc(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm parts {};
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S+0000", &parts);
  return text;
}

// The expected domain: the host name up to its first dot, cut to 15 characters and put in
// capitals. For example, workstation-number-7.lan gives WORKSTATION-NUM.
std::string NetBiosName() {
  char host[256] = {};
  ::gethostname(host, sizeof(host) - 1);
  std::string name = std::string(host).substr(0, std::string(host).find('.')).substr(0, 15);
  // toupper is undefined for negative values other than EOF, hence the step through unsigned char.
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

TEST(LocalUserRecords, JsonForm) {
  struct tm when {};
  // tm counts years from 1900 and months from 0, so these values mean March 2024.
  when.tm_year = 2024 - 1900;
  when.tm_mon = 2;
  when.tm_mday = 5;
  when.tm_hour = 14;
  when.tm_min = 7;
  when.tm_sec = 9;
  // A tick is 100 nanoseconds: seconds become milliseconds, 857 are added, and each millisecond is
  // 10000 ticks. The expected text below still reads 14:07:09, as the fraction is dropped.
  const int64_t ticks = (static_cast<int64_t>(timegm(&when)) * 1000 + 857) * 10000;

  // Empty domain, upn and full name are left out of the object, while a tick count of 0 keeps its
  // member with an empty timestamp.
  User local{"alice", "", "", "", {{LoginType::Local, ticks}, {LoginType::Remote, 0}}};
  EXPECT_EQ(nlohmann::json(local).dump(),
            R"({"localUsername":"alice","logins90Days":[{"loginTimestamp":"2024-03-05T14:07:09+0000","type":"LOCAL"},)"
            R"({"loginTimestamp":"","type":"REMOTE"}]})");
  // An empty login list is still written as [], unlike the empty text members.
  User full{"bob", "CORP", "bob@corp.example", "Bob B", {}};
  EXPECT_EQ(nlohmann::json(full).dump(),
            R"({"domain":"CORP","fullName":"Bob B","localUsername":"bob","logins90Days":[],"upn":"bob@corp.example"})");
  // A type outside the enumeration gives an empty text and no exception.
  EXPECT_EQ(nlohmann::json(Login{static_cast<LoginType>(7), ticks})["type"], "");
}

// The accounts come from a passwd file bound over /etc/passwd in a private mount namespace.
TEST_F(LocalUsers, ListsTheUsersOfTheLast90DaysMostLoginsFirst) {
  const std::string wtmp = File("wtmp");
  const std::string passwd = File("passwd");
  // Alice's comment field goes on after a comma, and the part before it is her full name. Bob's is
  // empty, so his entry has no fullName.
  std::ofstream(passwd) << "root:x:0:0:root:/root:/bin/sh\n"
                           "alice:x:2001:2001:Alice Example,Room 12,,:/home/alice:/bin/sh\n"
                           "bob:x:2002:2002::/home/bob:/bin/sh\n"
                           "carol:x:2003:2003:Carol:/home/carol:/bin/sh\n";
  // The time is read once, so the records written and the texts expected are offset from the same
  // second.
  const int64_t now = Now(), day = 86400;
  // Inside the window alice has four logins, carol two and bob one, which sets their order in the
  // result. The file runs from oldest to newest, the reported logins the other way round. root is
  // left out although it has an account, and ghost because passwd has no such name.
  WriteWtmp(wtmp, {
                      {USER_PROCESS, "alice", "", now - 100 * day},  // outside the window
                      {BOOT_TIME, "reboot", "", now - 40 * day},
                      {USER_PROCESS, "alice", "", now - 30 * day},
                      {USER_PROCESS, "carol", "", now - 29 * day},
                      {DEAD_PROCESS, "", "", now - 29 * day + 5},
                      {USER_PROCESS, "bob", "198.51.100.4", now - 20 * day},
                      {USER_PROCESS, "alice", "203.0.113.9", now - 10 * day},
                      {USER_PROCESS, "root", "", now - 9 * day},
                      {USER_PROCESS, "ghost", "", now - 8 * day},
                      {USER_PROCESS, "alice", "", now - 5 * day},
                      {USER_PROCESS, "carol", "", now - 4 * day},
                      {USER_PROCESS, "alice", "", now - 3600},
                  });
  ::setenv("MVK_WTMP_FILE", wtmp.c_str(), 1);

  const auto child = RunInChild([&](std::string& out) {
    // The child gets its own mount namespace, and making the mounts private keeps the bind from
    // spreading back to the parent. The bind must come last, or it could cover the real
    // /etc/passwd for other processes.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
      out = std::string("cannot bind a passwd file in a mount namespace: ") + std::strerror(errno);
      return kChildSkip;
    }
    out = mvkfl::inventory::GetLocalUsers();
    return 0;
  });
  if (child.status == kChildSkip) GTEST_SKIP() << child.output;
  ASSERT_EQ(child.status, 0) << child.output;

  auto login = [](const char* type, int64_t seconds) {
    return R"({"loginTimestamp":")" + Utc(seconds) + R"(","type":")" + type + R"("})";
  };
  const std::string domain = R"({"domain":")" + NetBiosName() + R"(",)";
  // Members appear in alphabetical order, which is why domain comes first and can be shared as a
  // prefix.
  const std::string expected =
      "[" + domain + R"("fullName":"Alice Example","localUsername":"alice","logins90Days":[)" +
      login("LOCAL", now - 3600) + "," + login("LOCAL", now - 5 * day) + "," + login("REMOTE", now - 10 * day) + "," +
      login("LOCAL", now - 30 * day) + "]}," + domain + R"("fullName":"Carol","localUsername":"carol","logins90Days":[)" +
      login("LOCAL", now - 4 * day) + "," + login("LOCAL", now - 29 * day) + "]}," + domain +
      R"("localUsername":"bob","logins90Days":[)" + login("REMOTE", now - 20 * day) + "]}]";
  EXPECT_EQ(child.output, expected);
}

TEST_F(LocalUsers, NoLoginsIsAnEmptyList) {
  ::setenv("MVK_WTMP_FILE", File("wtmp").c_str(), 1);
  EXPECT_EQ(mvkfl::inventory::GetLocalUsers(), "[]");  // no log file at all
  // The log now exists and has entries, but a boot and a root login still produce no user.
  WriteWtmp(File("wtmp"), {{BOOT_TIME, "reboot", "", Now() - 60}, {USER_PROCESS, "root", "", Now() - 30}});
  EXPECT_EQ(mvkfl::inventory::GetLocalUsers(), "[]");  // only the system account
}

TEST_F(LocalUsers, WithoutTheRightToReadTheLogTheResultIsEmpty) {
  const std::string wtmp = File("wtmp");
  WriteWtmp(wtmp, {{USER_PROCESS, "nobody", "", Now() - 60}});
  ASSERT_EQ(::chmod(wtmp.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(folder_.path().c_str(), 0755), 0);
  const std::string logFile = File("agent.log");
  ::setenv("MVK_WTMP_FILE", wtmp.c_str(), 1);

  const auto child = RunInChild([&](std::string& out) {
    mvkfl::test_hooks::ResetLog();  // a fresh process's log, whatever earlier tests set
    mvkfl::log::Initialize(logFile, nullptr);
    mvkfl::log::SetGlobalSeverity(mvkfl::log::Severity::Debug);
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
      out = std::string("cannot drop to uid 65534: ") + std::strerror(errno);
      return kChildSkip;
    }
    out = "result=" + mvkfl::inventory::GetLocalUsers();
    return 0;
  });
  if (child.status == kChildSkip) GTEST_SKIP() << child.output;
  ASSERT_EQ(child.status, 0) << child.output;
  EXPECT_EQ(child.output, "result=");

  std::ifstream in(logFile);
  std::vector<nlohmann::json> records;
  for (std::string line; std::getline(in, line);) records.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "debug");
  EXPECT_EQ(records[0]["message"], "Unsuccessful return from EvtQuery(), err=5");
}
