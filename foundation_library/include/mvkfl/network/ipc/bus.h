// Publish/subscribe through the proxy with callbacks per topic; all socket work happens on two
// tasks of the bus's own.
#pragma once

#include <mvkfl/export.h>

#include <memory>
#include <string>

namespace mvkfl::network::ipc {

namespace detail {
class BusImpl;
}

class MVKFL_API Bus {
 public:
  // data and size describe the payload and are valid only during the call.
  using Callback = void (*)(void* context, const char* data, unsigned long long size);
  struct TopicEntry;

  explicit Bus(bool userScope = false);
  // Stops the tasks and returns once both have ended; no callback runs afterwards.
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Launches the subscriber and publisher tasks; later calls do nothing.
  void Start();
  // Signals both tasks and returns at once; a stopped bus does not start again.
  void Stop();

  // Queue work for the tasks; false for an empty topic, a null or duplicate callback, or an
  // unsubscription of a topic never subscribed.
  bool Publish(const std::string& topic, const std::string& payload);
  bool Subscribe(const std::string& topic, Callback callback, void* context);
  bool Unsubscribe(const std::string& topic, Callback callback);

 private:
  std::unique_ptr<detail::BusImpl> impl;
};

}  // namespace mvkfl::network::ipc
