// Small helpers shared by the configuration store tests.
#pragma once

#include <mvkfl/config/config.h>
#include <mvkfl/testing/reset.h>
#include <gtest/gtest.h>
#include <mvktest/error_of.h>

#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace config_test {

using mvktest::ErrorOf;

// The store is process-wide: each test starts from the one a fresh process finds.
class FreshStore : public ::testing::Test {
 protected:
  FreshStore() { mvkfl::test_hooks::ResetConfigStore(); }
};

// Records the keys whose subscribers were notified, in order.
class Notifications {
 public:
  Notifications(mvkfl::config::Section section, std::initializer_list<const char*> keys) {
    for (const char* key : keys)
      ids_.push_back(mvkfl::config::Subscribe(
          section, key,
          [this](mvkfl::config::Section, const std::string& changed) {
            std::lock_guard lock(mutex_);
            keys_.push_back(changed);
          },
          mvkfl::config::Action::Notify));
  }
  // The callbacks hold this object: they go with it.
  ~Notifications() {
    for (const unsigned id : ids_) mvkfl::config::Unsubscribe(id);
  }
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

  // The keys notified since the last call.
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(keys_, {});
  }

 private:
  std::vector<unsigned> ids_;
  std::mutex mutex_;
  std::vector<std::string> keys_;
};

}  // namespace config_test
