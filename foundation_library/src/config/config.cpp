// The exported configuration store functions.
#include <mvkfl/config/config.h>

#include "config/store.h"

#include <mvkfl/util/exception.h>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace mvkfl::config {

namespace {

// The template is chosen at run time, which is why fmt::runtime is needed, and it must hold one {}
// for the error text. The line reported is the one InSection passes.
[[noreturn]] void Rethrow(const char* failure, const std::exception& e, int line) {
  throw util::Exception(fmt::format(fmt::runtime(failure), e.what()), detail::kConfigFile, line);
}

// A settings write first registers its actor; an agent is renamed instead, without its users.
void RegisterActor(Db& db, const ActorDetails& actor) {
  // Without an id nothing is registered, and the settings write that follows goes ahead with the
  // empty id.
  if (actor.actorId.empty()) return;
  const auto type = detail::ToDbActorType(actor.type);
  if (type == Db::ActorType::Agent)
    db.UpdateAgentActorId(actor.actorId);
  else
    db.AddActor(type, actor.actorId, actor.usernames);
}

// Runs the section's operation; errors leave with the function's template around their text.
template <typename InventoryOp, typename SettingsOp>
auto InSection(Section section, const char* failure, bool storeLock, const InventoryOp& inventory,
               const SettingsOp& settings) {
  // Fetched before the try, so a failure to build the store leaves without the section's template.
  // Both operations must return the same type, since the return type is deduced from them.
  auto& store = detail::GetStore();
  try {
    // Declared unlocked and taken for writers alone. It ends with the try block, so the lock is
    // already free when Set, Remove and Update notify subscribers, and a callback may write
    // settings itself without a deadlock.
    std::unique_lock lock(store.storeLock, std::defer_lock);
    if (storeLock) lock.lock();
    switch (section) {
      case Section::Inventory:
        return inventory(store.db);
      case Section::Settings:
        return settings(store.db);
    }
    detail::ThrowUnknownSection(section);
  } catch (const std::exception& e) {
    Rethrow(failure, e, __LINE__);
  }
}

}  // namespace

// An empty key is answered without touching the store or the read counts. The username matters for
// settings only; an inventory read ignores it.
std::optional<std::string> Get(Section section, const std::string& key, const std::string& username) {
  if (key.empty()) return std::nullopt;
  // Readers take no store lock: during a bulk update or document load they read the snapshot.
  auto value = InSection(
      section, "Could not get setting: {}", false, [&](Db& db) { return db.GetInventory(key); },
      [&](Db& db) { return db.GetSetting(key, username); });
  // Counted once the read has succeeded, also when no value was found; a read that throws is not
  // counted.
  detail::AddReadCount(section, key, 1);
  return value;
}

void Set(Section section, const std::string& key, const std::string& value, const ActorDetails& actor) {
  if (key.empty()) return;
  const bool changed = InSection(
      section, "Could not set setting: {}", true, [&](Db& db) { return db.SetInventory(key, value); },
      [&](Db& db) {
        RegisterActor(db, actor);
        return db.SetSetting(key, value, actor.actorId);
      });
  // Writing the value already stored changes no row, so no callback runs for it.
  if (changed) detail::NotifySubscribers(section, key);
}

void Remove(Section section, const std::string& key, const std::string& actorId) {
  if (key.empty()) return;
  const bool changed = InSection(
      section, "Could not remove setting: {}", true, [&](Db& db) { return db.RemoveInventory(key); },
      [&](Db& db) { return db.RemoveSetting(key, actorId); });
  if (changed) detail::NotifySubscribers(section, key);
}

bool Update(Section section, const std::map<std::string, std::string>& values, bool replace,
            const ActorDetails& actor) {
  // With replace, keys left out of values are removed and count as changed, so an empty map clears
  // the inventory, or the actor's own settings, and returns true if there was anything to clear.
  const auto changed = InSection(
      section, "Could not update settings: {}", true, [&](Db& db) { return db.UpdateInventory(values, replace); },
      [&](Db& db) {
        RegisterActor(db, actor);
        return db.UpdateSettings(values, replace, actor.actorId);
      });
  // After the store lock is released, in ascending key order.
  for (const auto& key : changed) detail::NotifySubscribers(section, key);
  return !changed.empty();
}

std::string Serialize() { return detail::GetStore().db.Serialize(); }

// The load and the rename run transactions on the one connection, so they wait for the other writers.
void Deserialize(const std::string& document) {
  auto& store = detail::GetStore();
  std::unique_lock lock(store.storeLock);
  // Subscribers are not notified of a load, and errors leave without a section template.
  store.db.Deserialize(document);
}

void UpdateAgentActorId(const std::string& actorId) {
  auto& store = detail::GetStore();
  std::unique_lock lock(store.storeLock);
  store.db.UpdateAgentActorId(actorId);
}

std::map<std::string, unsigned> GetReadCounts() {
  return detail::GetStore().readCounts.Copy();
}

unsigned Subscribe(Section section, const std::string& key, const SubscriptionCallback& callback, Action action) {
  if (key.empty() || !callback) return 0;
  auto& store = detail::GetStore();
  std::unique_lock lock(store.subscriptionLock);
  // Drawn under the exclusive lock, because the counter is a plain integer. Ids start at 1, which
  // leaves 0 to mean that nothing was subscribed.
  const uint32_t id = detail::NextSubscriptionId();
  store.subscriptions[section].push_back({id, key, callback, action});
  return id;
}

bool Unsubscribe(unsigned id) {
  auto& store = detail::GetStore();
  if (id == 0) return false;
  std::unique_lock lock(store.subscriptionLock);
  // The id does not tell its section, so each list is searched. The result is true even when no
  // list held the id.
  for (auto& [section, list] : store.subscriptions)
    std::erase_if(list, [id](const detail::Subscription& s) { return s.id == id; });
  return true;
}

unsigned SubscribeContains(Section&, const std::string&, const SubscriptionCallback&) {
  throw util::Exception("SubscribeContains() is deprecated. Use Subscribe() instead.", detail::kConfigFile, __LINE__);
}

unsigned SubscribeEndsWith(Section&, const std::string&, const SubscriptionCallback&) {
  throw util::Exception("SubscribeEndsWith() is deprecated. Use Subscribe() instead.", detail::kConfigFile, __LINE__);
}

unsigned SubscribeStartsWith(Section&, const std::string&, const SubscriptionCallback&) {
  throw util::Exception("SubscribeStartsWith() is deprecated. Use Subscribe() instead.", detail::kConfigFile,
                        __LINE__);
}

}  // namespace mvkfl::config
