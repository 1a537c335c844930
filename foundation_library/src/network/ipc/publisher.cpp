#include <mvkfl/network/ipc/connection.h>
#include <mvkfl/network/ipc/publisher.h>

#include <chrono>
#include <thread>

namespace mvkfl::network::ipc {

Publisher::Publisher(bool userScope) : connection(std::make_unique<Connection>(Type::Pub, "pb.mvk", userScope)) {
  connection->Set(Option::SndTimeo, 1500);
  connection->Start(false);
  // Messages sent before the connection to the proxy is up would be lost.
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::seconds(1));
}

Publisher::~Publisher() = default;

void Publisher::Publish(const Message& message, bool wait) { connection->Send(MessageEx::to_string(message), wait); }

}  // namespace mvkfl::network::ipc
