// The ZeroMQ side of a connection.
#pragma once

#include <mvkfl/network/ipc/option.h>
#include <mvkfl/network/ipc/type.h>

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

  bool Bound() const { return bound; }
  // Closes the socket, then terminates the context.
  void Close();

 private:
  std::string address;
  ContextHandle context;
  SocketHandle socket;
  std::unique_ptr<PeerGuard> guard;
  bool bound = false;
};

}  // namespace mvkfl::network::ipc::detail
