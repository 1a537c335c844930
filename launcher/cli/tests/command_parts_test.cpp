#include "cmd/command_line.h"
#include "cmd/endpoint_check.h"
#include "cmd/request.h"

#include <gtest/gtest.h>
#include <mvktest/child.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace mvkcli::cmd::detail;

TEST(ComposeRequest, GivenValuesFollowTheNameAfterOneBlank) {
  EXPECT_EQ(ComposeRequest("status", {}), "status");
  // A missing value leaves no gap: there is one blank between the name and the level.
  EXPECT_EQ(ComposeRequest("log", {std::nullopt, std::string("debug")}), "log debug");
  // Blanks inside a value are kept without quotes, so the frame alone does not show where the
  // second value begins.
  EXPECT_EQ(ComposeRequest("register", {std::string("A=1,B=2"), std::string("s s")}), "register A=1,B=2 s s");
  // An empty value counts as given and leaves its blank at the end.
  EXPECT_EQ(ComposeRequest("deregister", {std::string()}), "deregister ");
}

TEST(RunCommandLine, ExitStatusIsDecoded) {
  EXPECT_EQ(RunCommandLine("true"), 0);
  EXPECT_EQ(RunCommandLine("exit 3"), 3);
  // Killed by a signal: never 0.
  EXPECT_EQ(RunCommandLine("kill -9 $$"), 128 + 9);
  // The shell itself starts and then reports 127 for a program it cannot find, so this is not the
  // -1 case.
  EXPECT_EQ(RunCommandLine("/nonexistent/program"), 127);
  EXPECT_EQ(DecodeSystemStatus(-1), -1);
  EXPECT_EQ(DecodeSystemStatus(0), 0);
  // On Linux the wait status holds the exit code in its second byte, so 3 << 8 is a normal exit
  // with 3.
  EXPECT_EQ(DecodeSystemStatus(3 << 8), 3);
}

namespace {

// A new folder for one test, removed with its contents when the object goes out of scope.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // A writable array and not a literal, because mkdtemp replaces the X characters in place.
    char name[] = "/tmp/mvkcli-endpoint-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

}  // namespace

TEST(CheckFolders, OnlyRootFoldersThatNobodyElseMayWriteAreTrusted) {
  // Only root can give a folder to another uid with chown.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the folders and to hand them to another uid";
  struct Case {
    const char* what;
    mode_t productMode, commMode;
    uid_t productOwner, commOwner;
    bool commIsLink;
    bool trusted;
  };
  // Each refused case departs from the accepted ones in a single respect, so a failure points to
  // the one rule that broke.
  for (const Case& c : {Case{"root 0755 folders", 0755, 0755, 0, 0, false, true},
                        Case{"root 0700 folders", 0700, 0700, 0, 0, false, true},
                        Case{"Comm writable by others", 0755, 0777, 0, 0, false, false},
                        Case{"Comm writable by group", 0755, 0775, 0, 0, false, false},
                        Case{"product folder writable by others", 0777, 0755, 0, 0, false, false},
                        Case{"Comm of another user", 0755, 0755, 0, mvktest::kOtherUid, false, false},
                        Case{"product folder of another user", 0755, 0755, mvktest::kOtherUid, 0, false, false},
                        Case{"Comm is a link to a root folder", 0755, 0755, 0, 0, true, false}}) {
    TempDir tmp;
    const auto product = tmp.path / "Morvik-OXT";
    const auto comm = product / "Comm";
    std::filesystem::create_directory(product);
    if (c.commIsLink) {
      std::filesystem::create_directory(tmp.path / "real");
      // The link's target is an ordinary folder made by root, so what is refused here is the link
      // itself.
      std::filesystem::create_directory_symlink(tmp.path / "real", comm);
    } else {
      std::filesystem::create_directory(comm);
      // The mode is set explicitly because the one given at creation is reduced by the umask.
      ASSERT_EQ(::chmod(comm.c_str(), c.commMode), 0);
      ASSERT_EQ(::chown(comm.c_str(), c.commOwner, 0), 0);
    }
    ASSERT_EQ(::chmod(product.c_str(), c.productMode), 0);
    ASSERT_EQ(::chown(product.c_str(), c.productOwner, 0), 0);
    // The endpoint file's own mode does not count: a 0777 socket only lets others connect.
    auto reason = CheckFolders(product, comm / "cli.mvk");
    EXPECT_EQ(!reason.has_value(), c.trusted) << c.what << ": " << reason.value_or("");
  }
}
