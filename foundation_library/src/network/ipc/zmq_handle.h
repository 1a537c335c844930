// Owning handles for ZeroMQ contexts and sockets, and the bind that respects a live endpoint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <memory>
#include <string>
#include <zmq.h>

namespace mvkfl::network::ipc::detail {

// zmq_strerror(zmq_errno()).
std::string ZmqError();

struct ContextRelease {
  void operator()(void* context) const noexcept;
};
using ContextHandle = std::unique_ptr<void, ContextRelease>;

struct SocketRelease {
  void operator()(void* socket) const noexcept;
};
using SocketHandle = std::unique_ptr<void, SocketRelease>;

// A zmq_msg_t that is closed whenever it was initialised.
class ZmqFrame {
 public:
  ZmqFrame() = default;
  ~ZmqFrame();
  ZmqFrame(const ZmqFrame&) = delete;
  ZmqFrame& operator=(const ZmqFrame&) = delete;
  bool Init();
  bool InitSize(size_t size);
  zmq_msg_t* get() { return &msg; }

 private:
  zmq_msg_t msg;
  bool live = false;
};

// A PAIR socket in the context that receives the socket's events (zmq_socket_monitor); empty,
// with the ZeroMQ error left for ZmqError, when the watch cannot be set up. Before the socket
// closes, its owner stops the watch with zmq_socket_monitor(socket, nullptr, 0).
SocketHandle WatchEvents(void* context, void* socket, int events);

struct SocketEvent {
  uint16_t event;
  uint32_t value;  // for connections, their descriptor
};
// The next event of a watch (its two frames), or nothing when none is waiting (with
// ZMQ_DONTWAIT) or the watch failed.
std::optional<SocketEvent> ReadEvent(void* watch, int flags);

// zmq_bind, except that an ipc:// endpoint whose socket file answers a connect is left to its
// owner and fails with EADDRINUSE; ZeroMQ would otherwise unlink the live file and take over.
int BindEndpoint(void* socket, const std::string& address);

}  // namespace mvkfl::network::ipc::detail
