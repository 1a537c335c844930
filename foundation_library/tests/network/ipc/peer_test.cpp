#include <mvkfl/network/ipc/address.h>
#include <mvkfl/network/ipc/connection.h>
#include <mvkfl/network/ipc/detail/address.h>
#include <mvkfl/network/ipc/detail/peer.h>

#include <gtest/gtest.h>
#include <mvktest/child.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "ipc_fixture.h"

using namespace mvkfl::network::ipc;
using namespace std::chrono_literals;

namespace {

sockaddr_storage V4(const char* address, uint16_t port) {
  sockaddr_storage storage{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &v4.sin_addr);
  return storage;
}

sockaddr_storage V6(const char* address, uint16_t port) {
  sockaddr_storage storage{};
  auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  ::inet_pton(AF_INET6, address, &v6.sin6_addr);
  return storage;
}

// A listener set up by a child process as the given uid: a Unix socket at the path, or a tcp
// socket on a free loopback port when the path is empty. The child lives until destruction.
class ListenerAs {
 public:
  ListenerAs(uid_t uid, const std::string& path) {
    int ready[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(release[1]);
      if (uid != 0 && !mvktest::BecomeOtherUser()) ::_exit(2);
      int fd;
      int bound = 0;
      if (!path.empty()) {
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 4) != 0) ::_exit(3);
      } else {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 4) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
          ::_exit(3);
        bound = ntohs(addr.sin_port);
      }
      (void)!::write(ready[1], &bound, sizeof(bound));
      char c;
      (void)!::read(release[0], &c, 1);
      ::_exit(0);
    }
    if (::read(ready[0], &port, sizeof(port)) != sizeof(port)) port = -1;
    ::close(ready[0]);
    ::close(ready[1]);
  }
  ~ListenerAs() {
    ::close(release[1]);
    ::close(release[0]);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }

  pid_t pid = -1;
  int port = -1;  // 0 for a Unix socket

 private:
  int release[2] = {-1, -1};
};

}  // namespace

// Rows of /proc/net/tcp and tcp6: only the socket with exactly that local and remote address counts.
TEST(IpcPeer, SocketTableOwnerMatchesBothEnds) {
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:C383 00000000:0000 0A 00000000:00000000 00:00000000 00000000     7        0 1 1\n"
      "   1: 0100007F:C383 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  2000        0 3 1\n"
      "   2: 0100007F:9C40 0100007F:C383 01 00000000:00000000 00:00000000 00000000  3000        0 3 1\n"
      "   3: 0100007F:C383 0100007F:9C41 06 00000000:00000000 03:00000000 00000000     0        0 0 1\n"
      "   4: 0100007F:C383 0100007F:9C43 01 00000000:00000000 00:00000000 00000000  5000        0 0 1\n"
      "   garbage line\n";
  // 0xC383 is 50051, 0x9C40 is 40000.
  const auto server = V4("127.0.0.1", 50051), client = V4("127.0.0.1", 40000);
  EXPECT_EQ(detail::SocketTableOwner(v4, server, client), std::optional<uid_t>(2000));
  EXPECT_EQ(detail::SocketTableOwner(v4, client, server), std::optional<uid_t>(3000));
  EXPECT_EQ(detail::SocketTableOwner(v4, server, V4("127.0.0.1", 40002)), std::nullopt);
  // Closed and waiting out its time: no process holds it, whatever uid is printed.
  EXPECT_EQ(detail::SocketTableOwner(v4, server, V4("127.0.0.1", 40001)), std::nullopt);
  // Not yet accepted: no inode, but its listener's owner.
  EXPECT_EQ(detail::SocketTableOwner(v4, server, V4("127.0.0.1", 40003)), std::optional<uid_t>(5000));
  EXPECT_EQ(detail::SocketTableOwner(v4, V4("127.0.0.2", 50051), client), std::nullopt);
  const std::string v6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0000000000000000FFFF00000100007F:C383 0000000000000000FFFF00000100007F:9C40 01 00000000:00000000 "
      "00:00000000 00000000   502        0 1 1\n";
  EXPECT_EQ(detail::SocketTableOwner(v6, V6("::ffff:127.0.0.1", 50051), V6("::ffff:127.0.0.1", 40000)),
            std::optional<uid_t>(502));
  EXPECT_EQ(detail::SocketTableOwner(v6, server, client), std::nullopt);
}

// The connection a watched Connection makes tells who set up the listener it reached, over both
// transports; with nobody serving it is not made.
TEST(IpcPeer, AWatchedConnectionTellsWhoServesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another uid";
  ipc_test::IpcFolders folders;
  // The other user sets up its socket in the folder.
  ::chmod(folders.Comm().c_str(), 0777);
  for (auto p = folders.Comm().parent_path(); p != folders.root.parent_path(); p = p.parent_path())
    ::chmod(p.c_str(), 0755);
  const auto file = folders.Comm() / "cli.mvk";
  for (bool tcp : {false, true}) {
    if (tcp) ipc_test::UseTcp();
    for (uid_t uid : {uid_t{0}, mvktest::kOtherUid}) {
      const std::string what = std::string(tcp ? "tcp" : "ipc") + " uid " + std::to_string(uid);
      std::filesystem::remove(file);
      ListenerAs listener(uid, tcp ? "" : file.string());
      ASSERT_GE(listener.port, 0) << what;
      if (tcp) detail::WritePortFile(file.string(), listener.port);
      Connection connection(Type::Req, "cli.mvk", false);
      detail::ConnectionPeer::Watch(connection);
      connection.Start(false);
      const auto peer = detail::ConnectionPeer::Wait(connection, 5s);
      EXPECT_TRUE(peer.connected) << what;
      EXPECT_EQ(peer.owner, std::optional<uid_t>(uid)) << what;
    }
    std::filesystem::remove(file);
    if (tcp) detail::WritePortFile(file.string(), GetAvailableTcpPort());
    Connection nobody(Type::Req, "cli.mvk", false);
    detail::ConnectionPeer::Watch(nobody);
    nobody.Start(false);
    EXPECT_FALSE(detail::ConnectionPeer::Wait(nobody, 500ms).connected) << (tcp ? "tcp" : "ipc");
  }
}
