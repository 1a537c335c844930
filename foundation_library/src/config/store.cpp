/*
 * Holds the one configuration store of the process and tells subscribers about changed keys. After
 * a write, NotifySubscribers copies the section's subscriptions, calls those whose key matches and
 * adds the calls that returned to the key's read count, the same count that reads raise.
 * Subscriptions and the id counter share one lock, while the read counts have their own. The test
 * hook at the end empties all of this again.
 */
#include "config/store.h"

#include <mvkfl/log/log.h>
#include <mvkfl/testing/reset.h>
#include <mvkfl/util/exception.h>

#include <fmt/format.h>

#include <mutex>

namespace mvkfl::config::detail {

namespace {

uint32_t subscriptionCounter = 0;  // guarded by the subscription lock

}  // namespace

Store& GetStore() {
  static Store store;
  return store;
}

// The caller must hold the subscription lock exclusively. Counting up before returning makes the
// first id 1.
uint32_t NextSubscriptionId() { return ++subscriptionCounter; }

std::string SectionName(Section section) {
  switch (section) {
    case Section::Inventory:
      return "inventory";
    case Section::Settings:
      return "settings";
  }
  ThrowUnknownSection(section);
}

void ThrowUnknownSection(Section section) {
  throw util::Exception(fmt::format("Unknown section: {}", static_cast<int>(section)), kConfigFile, __LINE__);
}

Db::ActorType ToDbActorType(ActorDetails::Type type) {
  switch (type) {
    case ActorDetails::Type::Authority:
      return Db::ActorType::Authority;
    case ActorDetails::Type::Agent:
      return Db::ActorType::Agent;
    case ActorDetails::Type::Actor:
      return Db::ActorType::Actor;
  }
  throw util::Exception(fmt::format("Unknown actor type: {}", static_cast<int>(type)), kConfigFile, __LINE__);
}

void NotifySubscribers(Section section, const std::string& key) {
  auto& store = GetStore();
  // Callbacks run on a copy, without the lock, so they may subscribe or unsubscribe themselves. A
  // subscription removed during the walk can therefore still be called once more.
  std::vector<Subscription> subscriptions;
  {
    std::shared_lock lock(store.subscriptionLock);
    const auto it = store.subscriptions.find(section);
    if (it != store.subscriptions.end()) subscriptions = it->second;
  }
  bool logged = false;
  unsigned returned = 0;
  for (const auto& subscription : subscriptions) {
    // One record per walk when any subscription of the section asks for it, whatever its key.
    if (!logged && subscription.action == Action::NotifyAndLog) {
      log::Write(log::Severity::Debug,
                fmt::format("Config item '{}' in section '{}' was modified", key, SectionName(section)));
      logged = true;
    }
    if (subscription.key != key) continue;
    try {
      subscription.callback(section, key);
      ++returned;
    } catch (const std::exception& e) {
      log::Write(log::Severity::Error, fmt::format("Error during callback: {}", e.what()));
    }
  }
  // Of three matching callbacks with one throwing, 2 is added. With no match 0 is added, which
  // still creates the entry, so a key that was only written is listed with count 0.
  AddReadCount(section, key, returned);
}

void AddReadCount(Section section, const std::string& key, unsigned n) { GetStore().readCounts.Add(section, key, n); }

ReadCounts::Counts& ReadCounts::Of(Section section) {
  switch (section) {
    case Section::Inventory:
      return inventory_;
    case Section::Settings:
      return settings_;
  }
  ThrowUnknownSection(section);
}

void ReadCounts::Add(Section section, const std::string& key, unsigned n) {
  Counts& counts = Of(section);
  {
    // A shared lock is enough to raise an existing count: the counter is atomic and the map itself
    // does not change.
    std::shared_lock lock(lock_);
    if (const auto found = counts.find(key); found != counts.end()) {
      found->second.fetch_add(n, std::memory_order_relaxed);
      return;
    }
  }
  // Another thread may have added the key between the two locks; try_emplace then keeps its entry
  // and count.
  std::unique_lock lock(lock_);
  counts.try_emplace(key, 0u).first->second.fetch_add(n, std::memory_order_relaxed);
}

void ReadCounts::Clear() {
  std::unique_lock lock(lock_);
  inventory_.clear();
  settings_.clear();
}

std::map<std::string, unsigned> ReadCounts::Copy() const {
  std::map<std::string, unsigned> copy;
  std::shared_lock lock(lock_);
  for (const auto& [section, counts] : {std::pair{Section::Inventory, &inventory_}, std::pair{Section::Settings, &settings_}}) {
    // The prefix keeps equal keys of the two sections apart: key a becomes inventory/a or
    // settings/a.
    const std::string prefix = SectionName(section) + "/";
    for (const auto& [key, count] : *counts) copy.emplace(prefix + key, count.load());
  }
  return copy;
}

}  // namespace mvkfl::config::detail

void mvkfl::test_hooks::ResetConfigStore() {
  auto& store = config::detail::GetStore();
  {
    std::unique_lock lock(store.storeLock);
    store.db.Deserialize("{}");  // a document without rows holds the default actors only
  }
  {
    std::unique_lock lock(store.subscriptionLock);
    for (auto& [section, list] : store.subscriptions) list.clear();
    // Ids start at 1 again, so an id handed out before the reset may come to name a new
    // subscription.
    config::detail::subscriptionCounter = 0;
  }
  store.readCounts.Clear();
}
