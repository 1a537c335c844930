// One ZeroMQ socket with its own context, addressed by an endpoint name.
#pragma once

#include <mvkfl/export.h>
#include <mvkfl/network/ipc/option.h>
#include <mvkfl/network/ipc/type.h>

#include <memory>
#include <optional>
#include <string>

namespace mvkfl::network::ipc {

namespace detail {
class ConnectionImpl;
struct ConnectionPeer;
}

class MVKFL_API Connection {
 public:
  Connection(Type type, const std::string& name, bool userScope);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Binds (server side, owns the endpoint file from then on) or connects; called once.
  void Start(bool bind);

  void Set(Option option, const std::string& value);
  void Set(Option option, int value);
  void Set(Option option, long long value);
  void Set(Option option, unsigned long long value);

  void Send(const std::string& message, bool wait);
  // Empty when the receive time-out expired, or when nothing is queued and wait is false.
  std::optional<std::string> Receive(bool wait);

 private:
  friend struct detail::ConnectionPeer;
  std::unique_ptr<detail::ConnectionImpl> impl;
  std::string file;
  bool userScope;
};

}  // namespace mvkfl::network::ipc
