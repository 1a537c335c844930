/*
 * Converts actor types to their lower-case names and back. Neither direction has a fallback: a
 * value outside the three known types throws util::Exception.
 */
#include <mvkfl/config/actor_details.h>

#include "config/store.h"

#include <mvkfl/util/exception.h>

#include <fmt/format.h>

#include <cctype>

namespace mvkfl::config::ActorDetailsEx {

std::string to_string(ActorDetails::Type type) {
  switch (type) {
    case ActorDetails::Type::Authority:
      return "authority";
    case ActorDetails::Type::Agent:
      return "agent";
    case ActorDetails::Type::Actor:
      return "actor";
  }
  // Reached only when the enum carries a number outside the three cases, for example after a cast.
  throw util::Exception(fmt::format("Unknown actor type conversion to string: {}", static_cast<int>(type)),
                        detail::kConfigFile, __LINE__);
}

ActorDetails::Type from_string(std::string text) {
  // The cast keeps tolower defined for negative char values. "AGENT" becomes "agent", and the
  // error text below shows the lowered form.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (text == "authority") return ActorDetails::Type::Authority;
  if (text == "agent") return ActorDetails::Type::Agent;
  if (text == "actor") return ActorDetails::Type::Actor;
  throw util::Exception(fmt::format("Unknown actor type conversion from string: {}", text), detail::kConfigFile,
                        __LINE__);
}

}  // namespace mvkfl::config::ActorDetailsEx
