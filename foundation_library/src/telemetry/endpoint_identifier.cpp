#include <mvkfl/inventory/inventory.h>
#include <mvkfl/network/adapter.h>
#include <mvkfl/telemetry/telemetry.h>
#include <mvkfl/util/exception.h>
#include <mvkfl/uuid/uuid.h>

#include <fmt/format.h>
#include <optional>

#include "telemetry/state.h"

namespace mvkfl::telemetry {

namespace {

constexpr char kSource[] = "src/telemetry/endpoint_identifier";

// Turns a failed lookup into an empty string, so one missing detail does not stop a full
// identifier.
std::string OrEmpty(const Result<std::string>& result) { return result.HasValue() ? result.Get() : std::string(); }

EndpointIdent Build(IdentifierType type) {
  EndpointIdent id;
  if (type == IdentifierType::Minimal) {
    id.installUuid = GetInstallUuid();
    id.osName = inventory::GetOsName().Get();
    id.osVersion = inventory::GetOsVersion().Get();
  } else if (type == IdentifierType::Full) {
    id.installUuid = GetInstallUuid();
    id.osName = OrEmpty(inventory::GetOsName());
    id.osVersion = OrEmpty(inventory::GetOsVersion());
  } else {
    throw util::Exception(
        fmt::format("Attempting to create unknown endpoint identifier type: {}", static_cast<int32_t>(type)), kSource,
        __LINE__);
  }
  id.osUid = inventory::GetOsUid();
  id.arch = inventory::GetArch();
  // Only the full type carries the host name and MAC addresses; adapters without an address are
  // left out.
  if (type == IdentifierType::Full) {
    id.hostname = OrEmpty(inventory::GetHostname());
    if (const auto adapters = network::GetAdapters(); adapters.HasValue())
      for (const auto& adapter : adapters.Get())
        if (!adapter.mac.empty()) id.macAddresses.push_back(adapter.mac);
  }
  id.agentUuid = uuid::Uuids::GetInstance().Get(uuid::Uuid::Agent).value_or("");
  return id;
}

}  // namespace

// The type matters only on the first call; later calls return the stored identifier whatever they
// ask for. If Build throws, nothing is stored and a later call can try again.
EndpointIdent CreateEndpointIdentifier(IdentifierType type) {
  auto& identifier = detail::TheTelemetry().identifier;
  if (!identifier) identifier = Build(type);
  return *identifier;
}

EndpointIdent GetEndpointIdentifier() {
  const auto& identifier = detail::TheTelemetry().identifier;
  if (!identifier) throw util::Exception("Telemetry endpoint identifier not set", kSource, __LINE__);
  return *identifier;
}

bool SetEndpointIdentifier(const EndpointIdent& value) {
  auto& identifier = detail::TheTelemetry().identifier;
  if (identifier) return false;
  // Every report carries these texts as they are: one that is not UTF-8 would make every report
  // unreadable to its receiver, and a set identifier cannot be replaced.
  detail::ValidateUtf8(value.installUuid);
  for (const auto& mac : value.macAddresses) detail::ValidateUtf8(mac);
  identifier = value;
  return true;
}

// Fills in an agent UUID that was empty when the identifier was set. It returns false if there is
// no identifier, a UUID is already present, or uid is empty.
bool SetMorvikUID(const std::string& uid) {
  auto& identifier = detail::TheTelemetry().identifier;
  if (!identifier || !identifier->agentUuid.empty() || uid.empty()) return false;
  identifier->agentUuid = uid;
  return true;
}

}  // namespace mvkfl::telemetry
