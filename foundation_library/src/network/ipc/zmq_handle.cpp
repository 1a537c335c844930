#include "network/ipc/zmq_handle.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zmq.h>

namespace mvkfl::network::ipc::detail {

std::string ZmqError() { return zmq_strerror(zmq_errno()); }

void ContextRelease::operator()(void* context) const noexcept {
  // A signal can interrupt the termination before it is complete, so EINTR repeats it; any other
  // result ends the loop.
  while (zmq_ctx_term(context) != 0 && zmq_errno() == EINTR) {
  }
}

void SocketRelease::operator()(void* socket) const noexcept { zmq_close(socket); }

ZmqFrame::~ZmqFrame() {
  if (live) zmq_msg_close(&msg);
}

bool ZmqFrame::Init() { return live = zmq_msg_init(&msg) == 0; }

bool ZmqFrame::InitSize(size_t size) { return live = zmq_msg_init_size(&msg, size) == 0; }

SocketHandle WatchEvents(void* context, void* socket, int events) {
  static std::atomic<unsigned> next{0};
  const std::string endpoint = "inproc://mvkfl-watch-" + std::to_string(next++);
  if (zmq_socket_monitor(socket, endpoint.c_str(), events) != 0) return {};
  SocketHandle watch(zmq_socket(context, ZMQ_PAIR));
  const int linger = 0;
  if (!watch || zmq_setsockopt(watch.get(), ZMQ_LINGER, &linger, sizeof(linger)) != 0 ||
      zmq_connect(watch.get(), endpoint.c_str()) != 0) {
    const int error = zmq_errno();
    watch.reset();
    zmq_socket_monitor(socket, nullptr, 0);
    errno = error;
  }
  return watch;
}

std::optional<SocketEvent> ReadEvent(void* watch, int flags) {
  // Two frames: a 16-bit event and a 32-bit value, then the endpoint.
  ZmqFrame head;
  if (!head.Init() || zmq_msg_recv(head.get(), watch, flags) < 0) return std::nullopt;
  for (bool more = zmq_msg_more(head.get()) != 0; more;) {
    ZmqFrame rest;
    more = rest.Init() && zmq_msg_recv(rest.get(), watch, 0) >= 0 && zmq_msg_more(rest.get()) != 0;
  }
  SocketEvent event{};
  if (zmq_msg_size(head.get()) != sizeof(event.event) + sizeof(event.value)) return std::nullopt;
  const auto* data = static_cast<const char*>(zmq_msg_data(head.get()));
  std::memcpy(&event.event, data, sizeof(event.event));
  std::memcpy(&event.value, data + sizeof(event.event), sizeof(event.value));
  return event;
}

namespace {

constexpr char kIpcScheme[] = "ipc://";

// True when something accepts connections on the Unix socket at path.
bool SocketFileIsLive(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  sockaddr_un addr{};
  // The path must leave room for a terminating zero, which the zeroed struct supplies.
  if (path.size() >= sizeof(addr.sun_path)) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Non-blocking: a listener with a full backlog answers EAGAIN instead of stalling the probe.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  // Evaluated before close, which may overwrite errno. A refused connect, as from a leftover
  // socket file, counts as not live.
  const bool live = rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
  ::close(fd);
  return live;
}

}  // namespace

int BindEndpoint(void* socket, const std::string& address) {
  if (address.compare(0, sizeof(kIpcScheme) - 1, kIpcScheme) == 0 &&
      SocketFileIsLive(address.substr(sizeof(kIpcScheme) - 1))) {
    errno = EADDRINUSE;
    return -1;
  }
  return zmq_bind(socket, address.c_str());
}

}  // namespace mvkfl::network::ipc::detail
