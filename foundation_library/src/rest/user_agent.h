// The process-wide User-Agent text.
#pragma once

#include <mvkfl/export.h>

#include <string>

namespace mvkfl::rest {

// A copy of the cached text; the first call of the process builds it.
MVKFL_API std::string GetUserAgent();

namespace detail {

// "Corvane/7.4.3 (<os name> <os version> <arch>) <tail>", or without the parenthesis when the
// operating system cannot be read; the tail is the application and feature-pack parts.
MVKFL_API std::string BuildUserAgent();
// Sets the part to prefix + version and rebuilds the text; an empty version changes nothing.
void SetUserAgentPart(std::string& part, const std::string& prefix, const std::string& version);

}  // namespace detail

}  // namespace mvkfl::rest
