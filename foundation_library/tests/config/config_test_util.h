// Small helpers shared by the configuration store tests.
#pragma once

#include <mvkfl/config/config.h>
#include <mvktest/error_of.h>

#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace config_test {

using mvktest::ErrorOf;

// Records the keys whose subscribers were notified, in order.
class Notifications {
 public:
  Notifications(mvkfl::config::Section section, std::initializer_list<const char*> keys) {
    for (const char* key : keys)
      mvkfl::config::Subscribe(
          section, key,
          [this](mvkfl::config::Section, const std::string& changed) {
            std::lock_guard lock(mutex_);
            keys_.push_back(changed);
          },
          mvkfl::config::Action::Notify);
  }

  // The keys notified since the last call.
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(keys_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> keys_;
};

}  // namespace config_test
