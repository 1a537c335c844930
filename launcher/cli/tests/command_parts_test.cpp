/*
 * Tests the parts beneath the commands: composing a request, decoding a shell status and judging
 * who serves an endpoint. The endpoint tests use real folders, Unix sockets and TCP listeners,
 * with a forked child as the server where its uid matters. Pipes keep parent and child in step:
 * one reports that the child is listening, the other holds it until the parent has finished. Tests
 * that need a second uid are skipped unless run as root; the socket table parser is tested on
 * fixed text instead.
 */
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

TEST(LoopbackListenerOwners, ReadsTheListenersThatTakeLoopbackConnections) {
  // Rows 0 and 1 are listeners on port 50051 that take loopback connections. Row 2 is in state 01,
  // an established connection, row 3 is bound to another address and row 4 listens on port 0050,
  // which is 80. The last line has too few fields and must be skipped without ending the scan.
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:C383 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
      "   1: 00000000:C383 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 2 1\n"
      "   2: 0100007F:C383 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  2000        0 3 1\n"
      "   3: 0A00000F:C383 00000000:0000 0A 00000000:00000000 00:00000000 00000000  3000        0 4 1\n"
      "   4: 0100007F:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000  4000        0 5 1\n"
      "   garbage line\n";
  // 0xC383 is 50051: loopback and any-address listeners count; a connection, another address
  // and another port do not.
  EXPECT_EQ(LoopbackListenerOwners(v4, 50051), (std::vector<uid_t>{0, 1000}));
  EXPECT_EQ(LoopbackListenerOwners(v4, 80), (std::vector<uid_t>{4000}));
  EXPECT_TRUE(LoopbackListenerOwners(v4, 81).empty());
  const std::string v6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:C383 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000   501        0 1 1\n"
      "   1: 0000000000000000FFFF00000100007F:C383 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000   502        0 1 1\n"
      "   2: 00000000000000000000000001000000:C383 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000   503        0 1 1\n";
  EXPECT_EQ(LoopbackListenerOwners(v6, 50051), (std::vector<uid_t>{501, 502}));
}

namespace {

// A listening Unix socket at the path: bound by the caller, listened on by a child that runs as
// the given uid, so that its peer credentials name that uid. The child waits for the pipe.
struct UnixListener {
  // Stays -1 if the setup fails before the fork, so a test must check for a positive pid before
  // relying on the listener.
  pid_t pid = -1;
  int release[2] = {-1, -1};
  UnixListener(const std::string& path, uid_t uid) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed and the last byte is never written, so the path stays terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::pipe(release) != 0) return;
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(release[1]);
      // The uid must change before listen, because the peer credentials are those in effect at
      // that call. The socket was bound earlier by the parent, which can write in the folder.
      if (uid != 0 && !mvktest::BecomeOtherUser()) ::_exit(2);
      if (::listen(fd, 4) != 0) ::_exit(3);
      char c = 'r';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(release[0], &c, 1);
      ::_exit(0);
    }
    ::close(fd);
    char c = 0;
    if (::read(ready[0], &c, 1) != 1) pid = -1;
    ::close(ready[0]);
    ::close(ready[1]);
  }
  // Closing the write end ends the child's blocking read, so the child exits and can then be
  // reaped. In the reverse order waitpid would wait forever.
  ~UnixListener() {
    ::close(release[1]);
    ::close(release[0]);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

}  // namespace

TEST(CheckServer, AnIpcEndpointIsTrustedOnlyWhenRootServesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve a socket as another uid";
  TempDir tmp;
  const std::string path = (tmp.path / "cli.mvk").string();
  // Nothing exists at the path yet.
  EXPECT_EQ(CheckServer("ipc://" + path).server, Server::Absent);
  {
    // A socket file with nobody listening behind it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // bind creates the socket file, but without listen a connection is refused. The file outlives
    // the closed descriptor, as it would after a server crash.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
    EXPECT_EQ(CheckServer("ipc://" + path).server, Server::Absent);
    // The path must be free again, because bind fails on an existing file.
    std::filesystem::remove(path);
  }
  {
    UnixListener other(path, mvktest::kOtherUid);
    ASSERT_GT(other.pid, 0);
    const Verdict v = CheckServer("ipc://" + path);
    EXPECT_EQ(v.server, Server::Refused);
    // The reason has to name the uid that was found, not just say that the server was refused.
    EXPECT_NE(v.reason.find("uid 65534"), std::string::npos) << v.reason;
    std::filesystem::remove(path);
  }
  {
    UnixListener root(path, 0);
    ASSERT_GT(root.pid, 0);
    // Anyone may connect to the socket file; that does not matter.
    ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
    EXPECT_EQ(CheckServer("ipc://" + path).server, Server::Trusted);
  }
  // Neither address reaches a server: the first is not loopback and the second has no numeric
  // port.
  EXPECT_EQ(CheckServer("tcp://10.0.0.1:80").server, Server::Refused);
  EXPECT_EQ(CheckServer("tcp://127.0.0.1:x").server, Server::Refused);
}

TEST(CheckServer, ATcpEndpointIsTrustedOnlyWhenRootListens) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another uid";
  // Forks a child that listens on a loopback port as the given uid. Returns its pid, with the port
  // number in port; the caller ends the child by closing release[1] and then reaps it.
  auto listenAs = [](uid_t uid, int& port, int release[2]) -> pid_t {
    int ready[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(release[1]);
      if (uid != 0 && !mvktest::BecomeOtherUser()) ::_exit(2);
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      // The port is left at 0, so the kernel picks a free one and getsockname tells which.
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof(addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 4) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        ::_exit(3);
      // Converted from network byte order in the child, so the pipe carries the plain number.
      int p = ntohs(addr.sin_port);
      (void)!::write(ready[1], &p, sizeof(p));
      char c;
      (void)!::read(release[0], &c, 1);
      ::_exit(0);
    }
    if (::read(ready[0], &port, sizeof(port)) != sizeof(port)) port = 0;
    ::close(ready[0]);
    ::close(ready[1]);
    return pid;
  };
  // The same steps run for both uids, so the owner is the only difference that can change the
  // verdict.
  for (uid_t uid : {mvktest::kOtherUid, uid_t{0}}) {
    int port = 0, release[2];
    const pid_t pid = listenAs(uid, port, release);
    ASSERT_GT(port, 0);
    const Verdict v = CheckServer("tcp://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(v.server, uid == 0 ? Server::Trusted : Server::Refused) << v.reason;
    ::close(release[1]);
    ::waitpid(pid, nullptr, 0);
    ::close(release[0]);
    // The child has been reaped, so its socket is closed and the port no longer appears as
    // listening; the verdict changes to Absent.
    EXPECT_EQ(CheckServer("tcp://127.0.0.1:" + std::to_string(port)).server, Server::Absent);
  }
}
