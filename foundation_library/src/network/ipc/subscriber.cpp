/*
 * Receives messages from "sb.mvk" and passes on those whose topic was subscribed. The topics list
 * mirrors the socket's subscriptions, and Receive checks against it what the socket lets through.
 */
#include <mvkfl/network/ipc/subscriber.h>

#include <algorithm>

namespace mvkfl::network::ipc {

Subscriber::Subscriber(bool userScope) : connection(std::make_unique<Connection>(Type::Sub, "sb.mvk", userScope)) {
  connection->Set(Option::RcvTimeo, 1000);
  connection->Start(false);
}

void Subscriber::Subscribe(const std::string& topic) {
  connection->Set(Option::Subscribe, topic);
  topics.push_back(topic);
}

void Subscriber::Unsubscribe(const std::string& topic) {
  connection->Set(Option::Unsubscribe, topic);
  // One entry goes per call, so a topic subscribed twice stays accepted until its second removal;
  // ZeroMQ counts repeated subscriptions the same way.
  if (auto it = std::find(topics.begin(), topics.end(), topic); it != topics.end()) topics.erase(it);
}

std::optional<Message> Subscriber::Receive(const std::chrono::milliseconds& timeout) {
  const auto start = std::chrono::system_clock::now();
  for (;;) {
    if (auto frame = connection->Receive(true)) {
      Message message = MessageEx::Parse(*frame);
      // ZeroMQ filters by prefix; only an exact topic (or the empty subscription) is accepted.
      for (const auto& topic : topics)
        if (topic.empty() || topic == message.topic) return message;
    }
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::system_clock::now() - start;
    // Checked only after an attempt, so a zero timeout still tries once.
    if (!(static_cast<double>(timeout.count()) > elapsed.count())) return std::nullopt;
  }
}

}  // namespace mvkfl::network::ipc
