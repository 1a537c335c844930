// The process-wide configuration store behind the exported functions: the database, the
// subscriptions, the read counts and their locks (never nested, none held during a callback).
#pragma once

#include "config/db.h"

#include <mvkfl/config/config.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace mvkfl::config::detail {

inline constexpr const char* kConfigFile = "src/config/config";

struct Subscription {
  uint32_t id;
  std::string key;  // matched exactly
  SubscriptionCallback callback;
  Action action;
};

// How often each key was read or notified. A read of a counted key takes the lock shared and adds
// atomically; only a key's first count takes it exclusively. The names "<section>/<key>" are made
// when the counts are copied, not on every read.
class ReadCounts {
 public:
  // The key's entry is made with 0 when missing, then grows by n.
  void Add(Section section, const std::string& key, unsigned n);
  std::map<std::string, unsigned> Copy() const;
  // No counts at all (the test programs' reset).
  void Clear();

 private:
  using Counts = std::unordered_map<std::string, std::atomic<unsigned>>;
  Counts& Of(Section section);

  mutable std::shared_mutex lock_;  // guards the maps; the counts themselves are atomic
  Counts inventory_;
  Counts settings_;
};

struct Store {
  ReadCounts readCounts;
  std::shared_mutex storeLock;                 // serialises the writers
  Db db;
  std::shared_mutex subscriptionLock;
  std::map<Section, std::vector<Subscription>> subscriptions{{Section::Inventory, {}}, {Section::Settings, {}}};
};

// Built by the first call that needs it; a failed build is tried again by the next call.
Store& GetStore();

// The next subscription id, from 1; call it under the exclusive subscription lock.
uint32_t NextSubscriptionId();

// "inventory" or "settings"; any other value throws "Unknown section: {}".
std::string SectionName(Section section);
[[noreturn]] void ThrowUnknownSection(Section section);

Db::ActorType ToDbActorType(ActorDetails::Type type);

// Calls the key's subscribers on this thread with no lock held, then adds the callbacks that
// returned to the key's read count.
void NotifySubscribers(Section section, const std::string& key);

void AddReadCount(Section section, const std::string& key, unsigned n);

}  // namespace mvkfl::config::detail
