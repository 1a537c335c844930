// The policy's user-detection script and the detection log sent with a registration.
#pragma once

#include <mvkreg/deployment.h>
#include <mvkreg/export.h>

#include <map>
#include <optional>
#include <string>
#include <utility>

namespace mvkreg::authority::detail {

// (user name, registration key); both empty when nothing was detected. Never throws.
MVKREG_API std::pair<std::string, std::string> RunUserDetection(const Deployment::Policy& policy,
                                                                const std::string& logName);
// KEY=VALUE lines: trimmed, split at the first "=", empty values skipped, the last one wins.
MVKREG_API std::map<std::string, std::string> ParseOutput(const std::string& output);
// The text of the first detection log that exists, cut to the limits; none when there is none
// or it cannot be opened. Never throws.
MVKREG_API std::optional<std::string> ReadDetectionLog(const std::string& logName);

}  // namespace mvkreg::authority::detail
