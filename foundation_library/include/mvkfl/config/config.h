// The process-wide configuration store: settings and inventory values, the whole store as a JSON
// document, change subscriptions and read counts.
#pragma once

#include <mvkfl/config/actor_details.h>
#include <mvkfl/config/section.h>
#include <mvkfl/export.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace mvkfl::config {

enum class Action : uint8_t { Notify = 0, NotifyAndLog = 1 };

// Called on the writer's thread after the write, with no store lock held.
using SubscriptionCallback = std::function<void(Section, const std::string& key)>;

// Settings are chosen by precedence: the user's own actor, then the agent, then the authority.
MVKFL_API std::optional<std::string> Get(Section section, const std::string& key, const std::string& username);
MVKFL_API void Set(Section section, const std::string& key, const std::string& value, const ActorDetails& actor);
MVKFL_API void Remove(Section section, const std::string& key, const std::string& actorId);
// Returns true when at least one key changed; with replace, keys absent from values are removed.
MVKFL_API bool Update(Section section, const std::map<std::string, std::string>& values, bool replace,
                      const ActorDetails& actor);

MVKFL_API std::string Serialize();
MVKFL_API void Deserialize(const std::string& document);
MVKFL_API void UpdateAgentActorId(const std::string& actorId);

// Keys are "<section>/<key>", e.g. "settings/k".
MVKFL_API std::map<std::string, unsigned> GetReadCounts();

// Returns the subscription's id (from 1), or 0 when nothing was subscribed.
MVKFL_API unsigned Subscribe(Section section, const std::string& key, const SubscriptionCallback& callback,
                             Action action);
MVKFL_API bool Unsubscribe(unsigned id);

// Deprecated: they always throw.
MVKFL_API unsigned SubscribeContains(Section& section, const std::string& text, const SubscriptionCallback& callback);
MVKFL_API unsigned SubscribeEndsWith(Section& section, const std::string& text, const SubscriptionCallback& callback);
MVKFL_API unsigned SubscribeStartsWith(Section& section, const std::string& text,
                                       const SubscriptionCallback& callback);

}  // namespace mvkfl::config
