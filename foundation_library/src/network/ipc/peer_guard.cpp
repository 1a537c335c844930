#include "network/ipc/peer_guard.h"

#include <mvkfl/util/exception.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <zmq.h>

namespace mvkfl::network::ipc::detail {

namespace {

constexpr char kSource[] = "src/network/ipc/peer_guard";
constexpr char kIpcScheme[] = "ipc://";
constexpr int kPollMilliseconds = 100;

// The local name of an accepted unix connection is the listener's socket file.
bool AcceptedOn(int fd, const std::string& path) {
  sockaddr_un local{};
  socklen_t length = sizeof(local);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sun_family != AF_UNIX)
    return false;
  const size_t size = length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
  return std::string(local.sun_path, strnlen(local.sun_path, size)) == path;
}

}  // namespace

void RaiseDescriptorLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
  });
}

PeerGuard::PeerGuard(void* context, void* socket, const std::string& address) : socket(socket) {
  if (address.compare(0, sizeof(kIpcScheme) - 1, kIpcScheme) != 0) return;
  path = address.substr(sizeof(kIpcScheme) - 1);
  RaiseDescriptorLimit();
  monitor = WatchEvents(context, socket, ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_CLOSED);
  if (!monitor) throw mvkfl::util::Exception("Could not watch socket: " + ZmqError(), kSource, __LINE__);
  watcher = std::thread([this] { Watch(); });
}

PeerGuard::~PeerGuard() {
  if (!watcher.joinable()) return;
  zmq_socket_monitor(socket, nullptr, 0);
  stopping = true;
  watcher.join();
}

void PeerGuard::Watch() {
  zmq_pollitem_t item{monitor.get(), 0, ZMQ_POLLIN, 0};
  while (!stopping) {
    if (zmq_poll(&item, 1, kPollMilliseconds) <= 0) {
      if (zmq_errno() == ETERM) return;
      continue;
    }
    while (const auto event = ReadEvent(monitor.get(), ZMQ_DONTWAIT)) {
      if (event->event == ZMQ_EVENT_ACCEPTED)
        Accepted(static_cast<int>(event->value));
      else
        Disconnected(static_cast<int>(event->value));
    }
  }
}

// The descriptor may already hold another connection by now: whatever it holds is judged, and
// the events of each descriptor arrive in order, so the counts follow the live connections.
void PeerGuard::Accepted(int fd) {
  Disconnected(fd);
  if (!AcceptedOn(fd, path)) return;
  ucred peer{};
  socklen_t size = sizeof(peer);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return;
  if (peer.uid == 0 || peer.uid == ::geteuid()) return;
  owners[fd] = peer.uid;
  // Shut down, not closed: libzmq still owns the descriptor, sees the end and closes it itself.
  if (++counts[peer.uid] > kMaxConnectionsPerUser) ::shutdown(fd, SHUT_RDWR);
}

void PeerGuard::Disconnected(int fd) {
  const auto found = owners.find(fd);
  if (found == owners.end()) return;
  if (const auto count = counts.find(found->second); count != counts.end() && --count->second == 0) counts.erase(count);
  owners.erase(found);
}

}  // namespace mvkfl::network::ipc::detail
