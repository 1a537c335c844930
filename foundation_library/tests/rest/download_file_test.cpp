// Downloads into files of a folder that other users may write, and the bodies without a file.
#include <gtest/gtest.h>
#include <mvktest/child.h>
#include <mvktest/loopback_http.h>
#include <mvktest/rest_state.h>
#include <mvktest/temp_dir.h>

#include <mvkfl/rest/client.h>
#include <mvkfl/rest/proxy.h>
#include <mvkfl/rest/rest_request.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace mvkfl {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int Temporaries(const fs::path& folder) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().rfind(".mvk", 0) == 0) ++count;
  return count;
}

class DownloadFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ::chmod(shared.path().c_str(), 01777); }
  mvktest::FreshRest fresh;
  mvktest::TempDir state{"mvkdownload", true};
  mvktest::TempDir shared{"mvkshared"};
  mvktest::LoopbackHttp server;
};

// What another user leaves at the target in a sticky folder: a link to root's file or to a
// device, or a FIFO, is refused before any request; the user's own file is replaced by root's,
// with no more access than it had.
TEST_F(DownloadFileTest, WhatAnotherUserPlantsAtTheTarget) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  const fs::path secret = state.path() / "secret";
  { std::ofstream(secret) << "root only"; }
  ::chmod(secret.c_str(), 0600);
  const fs::path target = shared.path() / "download.bin";
  struct Plant {
    const char* what;
    int (*make)(const char*, const char*);
  };
  const Plant refused[] = {
      {"link to root's file", [](const char* t, const char* s) { return ::symlink(s, t); }},
      {"link to a device", [](const char* t, const char*) { return ::symlink("/dev/null", t); }},
      {"FIFO", [](const char* t, const char*) { return ::mkfifo(t, 0666); }},
  };
  for (const Plant& plant : refused) {
    fs::remove(target);
    ASSERT_EQ(mvktest::RunInChild([&] {
                return mvktest::BecomeOtherUser() && plant.make(target.c_str(), secret.c_str()) == 0 ? 0 : 1;
              }),
              0)
        << plant.what;
    const size_t before = server.Requests().size();
    // A FIFO must not block: the download runs in a child that an alarm ends.
    const int code = mvktest::RunInChild([&] {
      ::alarm(20);
      const auto r = RestRequest::DownloadFile(server.Url("/bytes/100"), target.string());
      return !r.HasValue() && r.Reason() == "Could not open requested file path: '" + target.string() + "'" ? 0 : 1;
    });
    EXPECT_EQ(code, 0) << plant.what;
    EXPECT_EQ(server.Requests().size(), before) << plant.what;
    EXPECT_EQ(ReadFile(secret), "root only");
    EXPECT_EQ(Temporaries(shared.path()), 0);
  }

  fs::remove(target);
  ASSERT_EQ(mvktest::RunInChild([&] {
              if (!mvktest::BecomeOtherUser()) return 1;
              const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
              return fd >= 0 && ::write(fd, "mine", 4) == 4 && ::close(fd) == 0 ? 0 : 2;
            }),
            0);
  ASSERT_TRUE(RestRequest::DownloadFile(server.Url("/bytes/5000"), target.string()).HasValue());
  struct stat st {};
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(target), std::string(5000, 'x'));
  // The other user can neither read nor change what root downloaded.
  EXPECT_EQ(mvktest::RunInChild([&] {
              if (!mvktest::BecomeOtherUser()) return 1;
              return ::open(target.c_str(), O_RDONLY) < 0 && ::open(target.c_str(), O_WRONLY) < 0 ? 0 : 2;
            }),
            0);
  EXPECT_EQ(Temporaries(shared.path()), 0);
}

TEST_F(DownloadFileTest, ModesComeFromTheCodeAndDevicesOnlyWhenNamed) {
  const mode_t umask = ::umask(0);
  const fs::path target = state.path() / "new.bin";
  const auto made = RestRequest::DownloadFile(server.Url("/bytes/300"), target.string());
  ::umask(umask);
  ASSERT_TRUE(made.HasValue()) << made.Reason();
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0644));
  // A device named directly is written.
  EXPECT_TRUE(RestRequest::DownloadFile(server.Url("/bytes/300"), "/dev/null").HasValue());
}

// The body of a download lives in the target's folder: no temporary folder is needed, and an
// unusable one changes nothing.
TEST_F(DownloadFileTest, BodyNeedsNoTemporaryFolder) {
  const fs::path target = state.path() / "big.bin";
  for (const char* tmpdir : {static_cast<const char*>(nullptr), "/nonexistent/folder"}) {
    const int code = mvktest::RunInChild([&] {
      if (tmpdir == nullptr) ::unsetenv("TMPDIR");
      else ::setenv("TMPDIR", tmpdir, 1);
      const auto r = RestRequest::DownloadFile(server.Url("/bytes/300000"), target.string());
      return r.HasValue() && ReadFile(target) == std::string(300000, 'x') ? 0 : 1;
    });
    EXPECT_EQ(code, 0) << (tmpdir ? tmpdir : "unset");
    fs::remove(target);
  }
}

// A body without a file is kept in the temporary folder; where that is missing or full, in
// memory up to the response size limit.
TEST_F(DownloadFileTest, BodyWithoutAFileSurvivesAMissingOrFullTemporaryFolder) {
  struct Case {
    const char* what;
    const char* tmpdir;
    rlim_t fileLimit;  // a full file system as the writer sees it
  };
  for (const Case c : {Case{"unset", nullptr, RLIM_INFINITY}, Case{"missing", "/nonexistent/folder", RLIM_INFINITY},
                       Case{"full", nullptr, 64 << 10}}) {
    const int code = mvktest::RunInChild([&] {
      if (c.tmpdir == nullptr) ::unsetenv("TMPDIR");
      else ::setenv("TMPDIR", c.tmpdir, 1);
      ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit {c.fileLimit, c.fileLimit};
      if (c.fileLimit != RLIM_INFINITY && ::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
      std::string body;
      rest::Config config(std::function<bool(const std::string&)>([&](const std::string& piece) {
        body += piece;
        return true;
      }));
      config.maxDownloadBytes = rest::MaxDownloadBytes{1 << 20};
      const rest::Response r = rest::client::Download(server.Url("/bytes/300000"), config);
      return r.statusCode == 200 && body == std::string(300000, 'x') ? 0 : 1;
    });
    EXPECT_EQ(code, 0) << c.what;
  }
}

// A download that throws or is killed leaves nothing beside its target for long.
TEST_F(DownloadFileTest, ThrownOrKilledDownloadsLeaveNoTemporaries) {
  const fs::path target = state.path() / "file.bin";
  try {
    RestRequest::DownloadFile("http://127.0.0.1:/x", target.string());
  } catch (const std::exception&) {
  }
  EXPECT_EQ(Temporaries(state.path()), 0);
  for (int round = 0; round < 3; ++round) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      RestRequest::DownloadFile(server.Url("/hang"), target.string());
      ::_exit(0);
    }
    // Killed while the request waits, with its body file made.
    for (int i = 0; i < 500 && Temporaries(state.path()) == 0; ++i) ::usleep(10000);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ASSERT_TRUE(RestRequest::DownloadFile(server.Url("/bytes/10"), target.string()).HasValue());
  EXPECT_EQ(Temporaries(state.path()), 0);
  EXPECT_EQ(ReadFile(target), std::string(10, 'x'));
}

}  // namespace
}  // namespace mvkfl
