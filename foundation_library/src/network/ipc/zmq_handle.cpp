/*
 * Releases ZeroMQ contexts, sockets and messages, and binds sockets with a check for an endpoint
 * in use. The bind first probes an ipc path with a plain Unix connect and refuses if something
 * answers. Failures are left in errno, from which ZmqError makes the text.
 */
#include "network/ipc/zmq_handle.h"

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
