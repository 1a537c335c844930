// Publishes messages to the proxy's publisher endpoint "pb.mvk".
#pragma once

#include <mvkfl/export.h>
#include <mvkfl/network/ipc/message.h>

#include <memory>

namespace mvkfl::network::ipc {

class Connection;

class MVKFL_API Publisher {
 public:
  // Connects and then pauses one second so the connection is up before the first message.
  explicit Publisher(bool userScope = false);
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  void Publish(const Message& message, bool wait);

 private:
  std::unique_ptr<Connection> connection;
};

}  // namespace mvkfl::network::ipc
