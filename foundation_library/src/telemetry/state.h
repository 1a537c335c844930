// The process-wide telemetry state: report URLs, token, queue and the endpoint identifier.
#pragma once

#include <mvkfl/telemetry/telemetry.h>

#include <mutex>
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
  std::shared_mutex anonymousLock, authorizedLock;
  // Only ever taken exclusively, for an append or a drain: a plain mutex does that best.
  std::mutex queueLock;
  std::shared_mutex tokenLock;
  std::string anonymousUrl;
  std::string authorizedUrl;
  std::string token;
  std::vector<QueuedEvent> queue;
  // Set once by the host before other threads read it; no lock, as the interface says.
  std::optional<EndpointIdent> identifier;
};

MVKFL_API Telemetry& TheTelemetry();

// Appends the event, its bytes moved in, under the queue lock.
void Append(int type, std::string&& bytes);

}  // namespace mvkfl::telemetry::detail
