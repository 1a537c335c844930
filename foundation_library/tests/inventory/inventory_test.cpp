/*
 * Checks the inventory getters by changing the sources they read and comparing the answers.
 * Registry values are set or deleted, environment variables redirect the host name, the firmware
 * table and the login file, and some expectations are worked out from /proc and /etc on the
 * running machine. These sources belong to the process or the system rather than to the fixture,
 * so the order within a test matters: seeded values are read before they are replaced or removed.
 */
#include <gtest/gtest.h>
#include <mvkfl/inventory/inventory.h>
#include <mvkfl/registry/registry.h>

#include <win32/com.h>
#include <win32/winreg.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <utmp.h>
#include <vector>

#include "../temp_folder.h"

namespace inv = mvkfl::inventory;

namespace {

const std::string kCurrentVersion = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

class Inventory : public ::testing::Test {
 protected:
  std::string File(const std::string& name) const { return folder_ / name; }

  mvkfl::test::TempFolder folder_;
};

// The ASSERT leaves this helper alone and not the calling test, which goes on after a failed open.
// It also keeps RegDeleteValueW from being called with a null key.
void DeleteValue(const std::u16string& subkey, const std::u16string& name) {
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(key, name.c_str()), ERROR_SUCCESS);
  RegCloseKey(key);
}

// Folds success and failure into one string, so a single comparison checks both which of the two
// came back and its text, and a mismatch prints the real reason.
std::string Outcome(const mvkfl::Result<std::string>& result) {
  return result.HasValue() ? "value: " + result.Get() : "failure: " + result.Reason();
}

struct Utmp {
  short type;
  std::string user;
  pid_t pid;  // a live process makes the login a live session
};

// Writes the logins as raw utmp structures in the given order, replacing the file. Zeroing the
// structure first leaves the unused fields and the tails of the names as zero bytes.
void WriteUtmp(const std::string& path, const std::vector<Utmp>& logins) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const auto& [type, user, pid] : logins) {
    struct utmp u;
    std::memset(&u, 0, sizeof(u));
    u.ut_type = type;
    u.ut_pid = pid;
    std::strncpy(u.ut_line, "pts/4", sizeof(u.ut_line));
    std::strncpy(u.ut_user, user.c_str(), sizeof(u.ut_user));
    out.write(reinterpret_cast<const char*>(&u), sizeof(u));
  }
}

}  // namespace

TEST_F(Inventory, OsVersionFromTheSeededValues) {
  EXPECT_EQ(Outcome(inv::GetOsVersion()), "value: 10.0.19045");
  // Taking away one part of the version makes the whole query fail; no partial version is
  // returned.
  DeleteValue(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", u"CurrentMajorVersionNumber");
  EXPECT_EQ(Outcome(inv::GetOsVersion()),
            "failure: Failed to retrieve registry value : The system cannot find the file specified.");
}

TEST_F(Inventory, OsUidIsTheMachineGuidOrNothing) {
  std::ifstream in("/etc/machine-id");
  std::string id;
  in >> id;
  // The 32 characters are cut into groups of 8, 4, 4, 4 and 12 with dashes between them. If the
  // file is missing, id stays empty and this comparison is left out.
  if (id.size() == 32) {
    EXPECT_EQ(inv::GetOsUid(), id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" +
                                   id.substr(16, 4) + "-" + id.substr(20));
  }
  // The stored text comes back as it is, even though guid-1 does not have the form of a GUID.
  mvkfl::registry::Set(HKEY_LOCAL_MACHINE, std::string("guid-1"), "MachineGuid", "SOFTWARE\\Microsoft\\Cryptography");
  EXPECT_EQ(inv::GetOsUid(), "guid-1");
  DeleteValue(u"SOFTWARE\\Microsoft\\Cryptography", u"MachineGuid");
  EXPECT_EQ(inv::GetOsUid(), "");
}

TEST_F(Inventory, TimezoneIsTheDisplayTextOfTheCurrentZone) {
  const std::string zone = mvkfl::registry::GetString(HKEY_LOCAL_MACHINE, "TimeZoneKeyName",
                                                      "SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation");
  const auto seeded = inv::GetTimezone();
  ASSERT_TRUE(seeded.HasValue()) << seeded.Reason();
  EXPECT_EQ(seeded.Get().rfind("(UTC", 0), 0u) << seeded.Get();
  // Shows that the display text was looked up and the key name was not simply handed back.
  EXPECT_NE(seeded.Get(), zone);

  // The lookup has two steps: TimeZoneKeyName gives the name of a subkey under Time Zones, and
  // that subkey's Display value is the result. Both values are needed for this zone.
  mvkfl::registry::Set(HKEY_LOCAL_MACHINE, std::string("Test Standard Time"), "TimeZoneKeyName",
                       "SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation");
  mvkfl::registry::Set(HKEY_LOCAL_MACHINE, std::string("(UTC+05:30) Test City"), "Display",
                       kCurrentVersion + "\\Time Zones\\Test Standard Time");
  EXPECT_EQ(Outcome(inv::GetTimezone()), "value: (UTC+05:30) Test City");

  // The first step still succeeds here, but there is no subkey called Unknown Zone, so the second
  // one fails.
  mvkfl::registry::Set(HKEY_LOCAL_MACHINE, std::string("Unknown Zone"), "TimeZoneKeyName",
                       "SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation");
  EXPECT_EQ(Outcome(inv::GetTimezone()),
            "failure: Failed to retrieve registry value : The system cannot find the file specified.");
}

TEST_F(Inventory, ProcessorHostAndConstantFacts) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("model name", 0) != 0) continue;
    // Adding 2 skips the colon and the blank. One processor entry is enough, hence the break.
    EXPECT_EQ(inv::GetProcessorName(), std::optional<std::string>(line.substr(line.find(": ") + 2)));
    break;
  }
  DeleteValue(u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", u"ProcessorNameString");
  EXPECT_EQ(inv::GetProcessorName(), std::nullopt);

  char host[256] = {};
  // Passing one byte less than the size keeps the last zero byte, so host ends in a null even if
  // the name is cut.
  ASSERT_EQ(::gethostname(host, sizeof(host) - 1), 0);
  // Without a dot, find gives npos and substr keeps the whole name.
  const std::string label = std::string(host).substr(0, std::string(host).find('.'));
  EXPECT_EQ(Outcome(inv::GetHostname()), "value: " + label);

  ::setenv("MVK_COMPUTER_NAME", (std::string(127, 'h') + ".corp.example").c_str(), 1);
  EXPECT_EQ(Outcome(inv::GetHostname()), "value: " + std::string(127, 'h'));
  ::setenv("MVK_COMPUTER_NAME", std::string(128, 'h').c_str(), 1);
  // 127 characters before the first dot were accepted above; one more is refused with an error
  // instead of being cut short.
  EXPECT_EQ(Outcome(inv::GetHostname()), "failure: Unable to query hostname. More data is available.");
  ::unsetenv("MVK_COMPUTER_NAME");

  EXPECT_EQ(inv::GetOsName().Get(), "Windows");
  EXPECT_EQ(inv::GetArch(), "x86-64");
  EXPECT_TRUE(inv::IsWindows());
  EXPECT_FALSE(inv::IsLinux());
  EXPECT_FALSE(inv::IsMacOS());
}

TEST_F(Inventory, BootTimeMatchesTheKernel) {
  std::ifstream stat("/proc/stat");
  // Stays -1 if no btime line is found, which the ASSERT below catches.
  long long btime = -1;
  for (std::string line; std::getline(stat, line);)
    if (line.rfind("btime ", 0) == 0) btime = std::stoll(line.substr(6));
  ASSERT_GT(btime, 0);
  EXPECT_NEAR(static_cast<double>(inv::GetOsBootTime()), static_cast<double>(btime), 1.0);
}

// COM's threading mode is set per thread, so each case runs on a new thread and the apartment
// chosen in the first cannot affect the second. Joining before the comparisons makes the captured
// strings safe to read.
TEST_F(Inventory, SerialNumber) {
  const std::string table = File("DMI");
  ::setenv("MVK_SMBIOS_TABLE", table.c_str(), 1);
  std::string onSta, missing, present;
  std::thread([&] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    onSta = Outcome(inv::GetSerialNum());
  }).join();
  std::thread([&] {
    // The table file has not been written yet, which gives the failure for a missing serial
    // number.
    missing = Outcome(inv::GetSerialNum());
    // System information (type 1) naming string 1 as its serial, then the end of the table.
    const unsigned char dmi[] = {1, 8, 1, 0, 0, 0, 0, 1, 'P', 'F', '0', 'X', '1', '2', 0, 0, 127, 4, 0, 0, 0, 0};
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before the next query reads it.
    std::ofstream(table, std::ios::binary).write(reinterpret_cast<const char*>(dmi), sizeof(dmi));
    present = Outcome(inv::GetSerialNum());
  }).join();
  // The code is printed as a signed 32-bit number in hexadecimal: 0x80010106 is negative and
  // appears as -0x7ffefefa.
  EXPECT_EQ(onSta, "failure: Failed to retrieve machine serial number: -0x7ffefefa - Cannot change thread mode after "
                   "it is set.");
  EXPECT_EQ(missing, "failure: Failed to retrieve machine serial number: -0x7ff8fb70 - Element not found.");
  EXPECT_EQ(present, "value: PF0X12");
}

TEST_F(Inventory, ActiveUserFromTheLiveSessions) {
  const std::string utmp = File("utmp");
  ::setenv("MVK_UTMP_FILE", utmp.c_str(), 1);
  // The variable already names the file, but nothing has been written there.
  EXPECT_EQ(Outcome(inv::GetOsUserName()), "failure: Failed to determine active user.");
  // The LOGIN entry belongs to a live process and is still passed over because of its type. Of the
  // two live user sessions, the one that comes first in the file wins.
  WriteUtmp(utmp, {{LOGIN_PROCESS, "LOGIN", ::getpid()}, {USER_PROCESS, "carol", ::getpid()},
                   {USER_PROCESS, "dave", ::getppid()}});
  EXPECT_EQ(Outcome(inv::GetOsUserName()), "value: carol");
}
