// The ZeroMQ side of a connection.
#pragma once

#include <mvkfl/network/ipc/option.h>
#include <mvkfl/network/ipc/type.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "network/ipc/peer_guard.h"
#include "network/ipc/zmq_handle.h"

namespace mvkfl::network::ipc::detail {

class ConnectionImpl {
 public:
  ConnectionImpl(Type type, std::string address);

  // Throws "Could not bind socket: ..." or "Could not connect socket: ...". A binder whose
  // endpoint every user may connect to bounds the connections of each of them (PeerGuard).
  void Start(bool bind, bool openToAll);
  void SetRaw(Option option, const void* value, size_t size);
  void Send(const std::string& message, bool wait);
  std::optional<std::string> Receive(bool wait);

  // Before Start(false): no reconnection, and the first connection made is reported.
  void WatchConnect();
  // The descriptor of the connection the socket made, once it is made; empty when it failed or
  // did not come within the limit.
  std::optional<int> WaitConnected(std::chrono::milliseconds limit);

  bool Bound() const { return bound; }
  // Closes the socket, then terminates the context.
  void Close();

 private:
  std::string address;
  ContextHandle context;
  SocketHandle socket;
  std::unique_ptr<PeerGuard> guard;
  SocketHandle connectMonitor;
  bool bound = false;
};

}  // namespace mvkfl::network::ipc::detail
