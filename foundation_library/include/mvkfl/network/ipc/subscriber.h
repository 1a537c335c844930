// Receives messages of subscribed topics from the proxy's subscriber endpoint "sb.mvk".
#pragma once

#include <mvkfl/export.h>
#include <mvkfl/network/ipc/connection.h>
#include <mvkfl/network/ipc/message.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mvkfl::network::ipc {

class Subscriber {
 public:
  MVKFL_API explicit Subscriber(bool userScope = false);
  ~Subscriber() = default;
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  MVKFL_API void Subscribe(const std::string& topic);
  MVKFL_API void Unsubscribe(const std::string& topic);
  // The first message whose topic equals a subscribed topic exactly (or any, for the empty
  // topic); empty when none came before the time-out. One attempt can take up to one second.
  MVKFL_API std::optional<Message> Receive(const std::chrono::milliseconds& timeout);

 private:
  std::unique_ptr<Connection> connection;
  std::vector<std::string> topics;
};

}  // namespace mvkfl::network::ipc
