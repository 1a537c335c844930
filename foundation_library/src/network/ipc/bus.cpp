/*
 * A topic-based message bus that keeps network work off the caller's thread. Publish queues
 * messages, while Subscribe and Unsubscribe update the callback table and queue the matching
 * change. Start launches two tasks: one sends the queued messages, the other applies subscription
 * changes, receives messages and runs the callbacks. Calls made before Start simply wait in the
 * queues. Both tasks end once the shared stop event is set, by Stop or by the destructor, which
 * also waits for them. Where locks nest, the order is topicsLock, the topic's own lock, then
 * subscriptionLock.
 */
#include <mvkfl/log/log.h>
#include <mvkfl/network/ipc/bus.h>
#include <mvkfl/network/ipc/publisher.h>
#include <mvkfl/network/ipc/subscriber.h>
#include <mvkfl/thread/manual_reset_event.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace mvkfl::network::ipc {

struct Bus::TopicEntry {
  std::mutex lock;
  std::vector<std::pair<Callback, void*>> callbacks;
};

namespace detail {

namespace {

void Debug(const std::string& message) { mvkfl::log::Write(mvkfl::log::Severity::Debug, message); }

}  // namespace

class BusImpl {
 public:
  explicit BusImpl(bool userScope) : userScope(userScope), stop(std::make_shared<ManualResetEvent>()) {}

  ~BusImpl() {
    // The tasks use this object's queues and topics, so they must have ended before the members
    // are destroyed.
    stop->Set();
    // A bus never started has no tasks to wait for.
    if (subscriberTask.valid()) subscriberTask.wait();
    if (publisherTask.valid()) publisherTask.wait();
  }

  void Start() {
    // Only the first call gets through. Stop neither clears this flag nor resets the event, so a
    // stopped bus cannot be started again.
    if (started.exchange(true)) return;
    subscriberTask = std::async(std::launch::async, [this, event = stop] { SubscriberLoop(event); });
    publisherTask = std::async(std::launch::async, [this, event = stop] { PublisherLoop(event); });
  }

  void Stop() { stop->Set(); }

  bool Publish(const std::string& topic, const std::string& payload) {
    if (topic.empty()) return false;
    std::lock_guard lock(publishLock);
    publishQueue.emplace_back(topic, payload);
    // Queued, not sent: a later failure to send is only logged by the publisher task.
    return true;
  }

  bool Subscribe(const std::string& topic, Bus::Callback callback, void* context) {
    if (topic.empty() || callback == nullptr) return false;
    try {
      std::lock_guard topicsGuard(topicsLock);
      if (auto it = topics.find(topic); it != topics.end()) {
        const auto& callbacks = it->second.callbacks;
        // Duplicates are found by function pointer alone, so the same callback with another
        // context is refused as well.
        if (std::any_of(callbacks.begin(), callbacks.end(), [&](const auto& entry) { return entry.first == callback; })) {
          Debug("Could not subscribe duplicate callback to topic '" + topic + "'");
          return false;
        }
      }
      std::lock_guard queueGuard(subscriptionLock);
      subscriptionQueue.emplace_back(topic, true);
      // The entry is created in place on first use, as its mutex can be neither copied nor moved.
      topics[topic].callbacks.emplace_back(callback, context);
      return true;
    } catch (const std::exception& e) {
      Debug("Could not subscribe to topic '" + topic + "': " + e.what());
      return false;
    }
  }

  bool Unsubscribe(const std::string& topic, Bus::Callback callback) {
    if (topic.empty() || callback == nullptr) return false;
    try {
      std::lock_guard topicsGuard(topicsLock);
      // Throws for a topic without an entry, which the handler below turns into false. An entry
      // stays in the map after its last callback is gone, and Dispatch skips it.
      auto& entry = topics.at(topic);
      std::lock_guard entryGuard(entry.lock);
      auto& callbacks = entry.callbacks;
      callbacks.erase(std::remove_if(callbacks.begin(), callbacks.end(),
                                     [&](const auto& entry) { return entry.first == callback; }),
                      callbacks.end());
      std::lock_guard queueGuard(subscriptionLock);
      subscriptionQueue.emplace_back(topic, false);
      return true;
    } catch (const std::exception& e) {
      Debug("Could not unsubscribe from topic '" + topic + "': " + e.what());
      return false;
    }
  }

 private:
  void PublisherLoop(std::shared_ptr<ManualResetEvent> event) {
    Publisher publisher(userScope);
    while (!event->IsSignaled()) {
      // Messages collect for up to a second and go out as a batch. A stop during the wait leaves
      // before the drain, so messages still queued are not sent.
      if (event->Wait(std::chrono::duration<long double>(1.0))) break;
      std::lock_guard lock(publishLock);
      while (!publishQueue.empty()) {
        auto [topic, payload] = std::move(publishQueue.front());
        publishQueue.pop_front();
        try {
          publisher.Publish({topic, payload}, true);
        } catch (const std::exception& e) {
          Debug("Could not publish message to topic '" + topic + "': " + e.what());
        }
      }
    }
  }

  void SubscriberLoop(std::shared_ptr<ManualResetEvent> event) {
    Subscriber subscriber(userScope);
    while (!event->IsSignaled()) {
      {
        // Held only while the queue is drained, not during Receive, so Subscribe and Unsubscribe
        // need not wait for a message to arrive.
        std::lock_guard lock(subscriptionLock);
        while (!subscriptionQueue.empty()) {
          auto [topic, subscribe] = std::move(subscriptionQueue.front());
          subscriptionQueue.pop_front();
          try {
            if (subscribe)
              subscriber.Subscribe(topic);
            else
              subscriber.Unsubscribe(topic);
          } catch (const std::exception& e) {
            Debug(std::string("Could not ") + (subscribe ? "" : "un") + "subscribe to topic '" + topic + "': " + e.what());
          }
        }
      }
      // The bounded wait lets the loop notice subscription changes and the stop event when no
      // messages come.
      auto message = subscriber.Receive(std::chrono::milliseconds(500));
      if (message && !message->topic.empty()) Dispatch(*message, *event);
    }
  }

  void Dispatch(const Message& message, const ManualResetEvent& event) {
    try {
      // Callbacks run on the subscriber task with both locks held, so a callback must not call
      // Subscribe or Unsubscribe on this bus, and a slow one delays those calls from other
      // threads.
      std::lock_guard topicsGuard(topicsLock);
      auto it = topics.find(message.topic);
      if (it == topics.end() || it->second.callbacks.empty()) return;
      std::lock_guard entryGuard(it->second.lock);
      for (const auto& [callback, context] : it->second.callbacks) {
        callback(context, message.payload.data(), message.payload.size());
        if (event.IsSignaled()) break;
      }
    } catch (...) {
      // A failing callback costs only the later callbacks of this one message.
    }
  }

  bool userScope;
  std::shared_ptr<ManualResetEvent> stop;
  std::future<void> subscriberTask;
  std::mutex subscriptionLock;
  std::deque<std::pair<std::string, bool>> subscriptionQueue;
  std::future<void> publisherTask;
  std::mutex publishLock;
  std::deque<std::pair<std::string, std::string>> publishQueue;
  std::map<std::string, Bus::TopicEntry> topics;
  std::mutex topicsLock;
  std::atomic<bool> started{false};
};

}  // namespace detail

Bus::Bus(bool userScope) : impl(std::make_unique<detail::BusImpl>(userScope)) {}

Bus::~Bus() = default;

void Bus::Start() { impl->Start(); }

void Bus::Stop() { impl->Stop(); }

bool Bus::Publish(const std::string& topic, const std::string& payload) { return impl->Publish(topic, payload); }

bool Bus::Subscribe(const std::string& topic, Callback callback, void* context) {
  return impl->Subscribe(topic, callback, context);
}

bool Bus::Unsubscribe(const std::string& topic, Callback callback) { return impl->Unsubscribe(topic, callback); }

}  // namespace mvkfl::network::ipc
