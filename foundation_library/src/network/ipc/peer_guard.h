// Keeps other users from filling the process's descriptor table through a listening socket that
// every user may connect to. libzmq 4.3.4's ipc listener aborts the process when accept fails with
// EMFILE, so the table must never fill: the soft descriptor limit is raised to the hard one, and
// every connection that a user other than root or this process's user holds beyond
// kMaxConnectionsPerUser on the endpoint is shut down as soon as libzmq reports it accepted.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <map>
#include <string>
#include <thread>

#include "network/ipc/zmq_handle.h"

namespace mvkfl::network::ipc::detail {

// Connections one other user may hold at once on one endpoint.
inline constexpr size_t kMaxConnectionsPerUser = 64;

// Raises the soft RLIMIT_NOFILE to the hard limit, once per process.
void RaiseDescriptorLimit();

class PeerGuard {
 public:
  // Watches `socket` (owned by the calling thread, not yet bound) for the connections accepted on
  // the ipc:// `address`; a tcp:// address is not watched (libzmq's tcp listener survives EMFILE).
  // Throws "Could not watch socket: ..." when the watch cannot be set up.
  PeerGuard(void* context, void* socket, const std::string& address);
  // Call from the socket's thread before the socket closes.
  ~PeerGuard();
  PeerGuard(const PeerGuard&) = delete;
  PeerGuard& operator=(const PeerGuard&) = delete;

 private:
  void Watch();
  void Accepted(int fd);
  void Disconnected(int fd);

  void* socket;
  std::string path;  // the socket file; connections accepted on it carry it as their local name
  SocketHandle monitor;
  std::atomic<bool> stopping{false};
  // The connection on each descriptor, as last seen, and the count per user. Only the thread reads them.
  std::map<int, uid_t> owners;
  std::map<uid_t, size_t> counts;
  std::thread watcher;
};

}  // namespace mvkfl::network::ipc::detail
