// Owning handles for ZeroMQ contexts and sockets, and the bind that respects a live endpoint.
#pragma once

#include <memory>
#include <string>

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

// zmq_bind, except that an ipc:// endpoint whose socket file answers a connect is left to its
// owner and fails with EADDRINUSE; ZeroMQ would otherwise unlink the live file and take over.
int BindEndpoint(void* socket, const std::string& address);

}  // namespace mvkfl::network::ipc::detail
