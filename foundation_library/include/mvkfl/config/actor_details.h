// Who sets a configuration value: the authority, the agent or another actor with its local users.
#pragma once

#include <mvkfl/export.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mvkfl::config {

struct ActorDetails {
  enum class Type : uint8_t { Authority = 1, Agent = 2, Actor = 3 };

  Type type{};
  std::string actorId;                 // empty: no actor
  std::vector<std::string> usernames;  // local user names that belong to the actor
};

namespace ActorDetailsEx {

MVKFL_API std::string to_string(ActorDetails::Type type);
// Case-insensitive: "AGENT" gives Agent.
MVKFL_API ActorDetails::Type from_string(std::string text);

}  // namespace ActorDetailsEx

}  // namespace mvkfl::config
