// The process-wide telemetry state: report URLs, token, queue and the endpoint identifier.
#pragma once

#include <mvkfl/telemetry/telemetry.h>

#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace mvkfl::telemetry::detail {

struct QueuedEvent {
  int type = 0;
  std::string bytes;
};

struct Telemetry {
  std::shared_mutex anonymousLock, authorizedLock, queueLock, tokenLock;
  std::string anonymousUrl;
  std::string authorizedUrl;
  std::string token;
  std::vector<QueuedEvent> queue;
  // Set once by the host before other threads read it; no lock, as the interface says.
  std::optional<EndpointIdent> identifier;
};

MVKFL_API Telemetry& TheTelemetry();

}  // namespace mvkfl::telemetry::detail
