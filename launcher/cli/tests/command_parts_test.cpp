#include "cmd/command_line.h"
#include "cmd/endpoint_check.h"
#include "cmd/request.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace mvkcli::cmd::detail;

TEST(ComposeRequest, GivenValuesFollowTheNameAfterOneBlank) {
  EXPECT_EQ(ComposeRequest("status", {}), "status");
  EXPECT_EQ(ComposeRequest("log", {std::nullopt, std::string("debug")}), "log debug");
  EXPECT_EQ(ComposeRequest("register", {std::string("A=1,B=2"), std::string("s s")}), "register A=1,B=2 s s");
  EXPECT_EQ(ComposeRequest("deregister", {std::string()}), "deregister ");
}

TEST(RunCommandLine, ExitStatusIsDecoded) {
  EXPECT_EQ(RunCommandLine("true"), 0);
  EXPECT_EQ(RunCommandLine("exit 3"), 3);
  // Killed by a signal: never 0.
  EXPECT_EQ(RunCommandLine("kill -9 $$"), 128 + 9);
  EXPECT_EQ(RunCommandLine("/nonexistent/program"), 127);
  EXPECT_EQ(DecodeSystemStatus(-1), -1);
  EXPECT_EQ(DecodeSystemStatus(0), 0);
  EXPECT_EQ(DecodeSystemStatus(3 << 8), 3);
}

namespace {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char name[] = "/tmp/mvkcli-endpoint-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

}  // namespace

TEST(CheckAgentEndpoint, OnlyRootOwnedAndUnwritableEndpointsAreTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the files and to hand them to another uid";
  struct Case {
    const char* what;
    mode_t dirMode;
    mode_t fileMode;
    uid_t fileOwner;
    uid_t dirOwner;
    bool link;
    bool trusted;
  };
  for (const Case& c : {Case{"root, 0755 and 0755", 0755, 0755, 0, 0, false, true},
                        Case{"root, 0700 and 0600", 0700, 0600, 0, 0, false, true},
                        Case{"directory writable by others", 0777, 0755, 0, 0, false, false},
                        Case{"directory writable by group", 0775, 0755, 0, 0, false, false},
                        Case{"file writable by others", 0755, 0646, 0, 0, false, false},
                        Case{"file writable by group", 0755, 0664, 0, 0, false, false},
                        Case{"file of another user", 0755, 0600, 65534, 0, false, false},
                        Case{"directory of another user", 0755, 0600, 0, 65534, false, false},
                        Case{"a symbolic link", 0755, 0600, 0, 0, true, false}}) {
    TempDir tmp;
    auto dir = tmp.path / "Comm";
    std::filesystem::create_directory(dir);
    auto target = tmp.path / "target";
    std::ofstream(target) << "1";
    auto file = dir / "cli.mvk";
    if (c.link) {
      std::filesystem::create_symlink(target, file);
    } else {
      std::ofstream(file) << "1";
      ASSERT_EQ(::chmod(file.c_str(), c.fileMode), 0);
      ASSERT_EQ(::chown(file.c_str(), c.fileOwner, 0), 0);
    }
    ASSERT_EQ(::chmod(dir.c_str(), c.dirMode), 0);
    ASSERT_EQ(::chown(dir.c_str(), c.dirOwner, 0), 0);
    auto reason = CheckAgentEndpoint(file);
    EXPECT_EQ(!reason.has_value(), c.trusted) << c.what << ": " << reason.value_or("");
  }
  TempDir tmp;
  EXPECT_TRUE(CheckAgentEndpoint(tmp.path / "missing").has_value());
}
