#include <mvkfl/network/ipc/connection.h>
#include <mvkfl/network/ipc/detail/peer.h>

#include <netinet/in.h>
#include <sys/un.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "network/ipc/connection_impl.h"

namespace mvkfl::network::ipc::detail {

namespace {

// The kernel prints an address as its bytes read as host-order 32-bit words, then the port.
std::string TableText(const sockaddr_storage& address) {
  char text[48] = "";
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    std::snprintf(text, sizeof(text), "%08X:%04X", static_cast<unsigned>(v4.sin_addr.s_addr), ntohs(v4.sin_port));
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    uint32_t words[4];
    std::memcpy(words, &v6.sin6_addr, sizeof(words));
    std::snprintf(text, sizeof(text), "%08X%08X%08X%08X:%04X", static_cast<unsigned>(words[0]),
                  static_cast<unsigned>(words[1]), static_cast<unsigned>(words[2]), static_cast<unsigned>(words[3]),
                  ntohs(v6.sin6_port));
  }
  return text;
}

// An IPv4 address as a dual-stack socket sees it (::ffff:a.b.c.d).
sockaddr_storage Mapped(const sockaddr_storage& address) {
  if (address.ss_family != AF_INET) return address;
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
  sockaddr_storage result{};
  auto& v6 = reinterpret_cast<sockaddr_in6&>(result);
  v6.sin6_family = AF_INET6;
  v6.sin6_port = v4.sin_port;
  v6.sin6_addr.s6_addr[10] = 0xff;
  v6.sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&v6.sin6_addr.s6_addr[12], &v4.sin_addr, sizeof(v4.sin_addr));
  return result;
}

std::string ReadTable(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<uid_t> TcpPeerOwner(int fd, const sockaddr_storage& mine) {
  sockaddr_storage peer{};
  socklen_t length = sizeof(peer);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return std::nullopt;
  // The peer's socket may reach the table a moment after this side saw the connection complete.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (mine.ss_family == AF_INET)
      if (auto owner = SocketTableOwner(ReadTable("/proc/net/tcp"), peer, mine)) return owner;
    if (auto owner = SocketTableOwner(ReadTable("/proc/net/tcp6"), Mapped(peer), Mapped(mine))) return owner;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

}  // namespace

std::optional<uid_t> SocketTableOwner(std::string_view table, const sockaddr_storage& local,
                                      const sockaddr_storage& remote) {
  const std::string wantLocal = TableText(local), wantRemote = TableText(remote);
  if (wantLocal.empty() || wantRemote.empty()) return std::nullopt;
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the column names
  while (std::getline(lines, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
    std::istringstream fields(line);
    std::string slot, localText, remoteText, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> localText >> remoteText >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode))
      continue;
    if (localText != wantLocal || remoteText != wantRemote) continue;
    // A closed connection waiting out its time (TIME_WAIT, or FIN_WAIT2 with no socket left) is
    // listed as root's whoever had it. A connection not yet accepted has no inode either, but its
    // listener's owner.
    if (state == "06" || (state == "05" && inode == "0")) continue;
    uint64_t owner = 0;
    const auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), owner, 10);
    if (ec == std::errc() && end == uid.data() + uid.size()) return static_cast<uid_t>(owner);
  }
  return std::nullopt;
}

std::optional<uid_t> PeerOwner(int fd) {
  sockaddr_storage mine{};
  socklen_t length = sizeof(mine);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &length) != 0) return std::nullopt;
  if (mine.ss_family == AF_UNIX) {
    ucred peer{};
    socklen_t size = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return std::nullopt;
    return peer.uid;
  }
  if (mine.ss_family == AF_INET || mine.ss_family == AF_INET6) return TcpPeerOwner(fd, mine);
  return std::nullopt;
}

void ConnectionPeer::Watch(Connection& connection) { connection.impl->WatchConnect(); }

ConnectedPeer ConnectionPeer::Wait(Connection& connection, std::chrono::milliseconds limit) {
  const auto fd = connection.impl->WaitConnected(limit);
  if (!fd) return {};
  return {true, PeerOwner(*fd)};
}

}  // namespace mvkfl::network::ipc::detail
