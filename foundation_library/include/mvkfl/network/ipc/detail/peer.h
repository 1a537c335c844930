// Who is at the other end of a local connection, for callers that must know it before they trust
// the connection (the console program sends secrets and runs the agent's uninstall reply).
#pragma once

#include <mvkfl/export.h>

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string_view>

namespace mvkfl::network::ipc {
class Connection;
}

namespace mvkfl::network::ipc::detail {

// The owner of the other end of a connected socket: over a Unix socket the peer's credentials (the
// user that set up its listener), over loopback tcp the owner of the peer's socket in the kernel's
// socket tables. Empty when it cannot be told.
MVKFL_API std::optional<uid_t> PeerOwner(int fd);

// The owner of the socket that a socket table (/proc/net/tcp or tcp6 text) lists with the local
// and the remote address given (AF_INET, or AF_INET6 for IPv4-mapped and IPv6 rows). A closed
// connection waiting out its time has no owner.
MVKFL_API std::optional<uid_t> SocketTableOwner(std::string_view table, const sockaddr_storage& local,
                                                const sockaddr_storage& remote);

struct ConnectedPeer {
  bool connected = false;       // the connection was made in time
  std::optional<uid_t> owner;   // the owner of its peer, when known
};

// The one connection a connecting Connection makes, and nothing after it.
struct MVKFL_API ConnectionPeer {
  // Before Start(false): ZeroMQ will not reconnect, and the connection it makes is watched.
  static void Watch(Connection& connection);
  // After Start(false): waits up to `limit` for that connection, then tells who is at its other
  // end. A connection that failed, ended or did not come in time is not connected.
  static ConnectedPeer Wait(Connection& connection, std::chrono::milliseconds limit);
};

}  // namespace mvkfl::network::ipc::detail
