// When a request to a named endpoint's host last succeeded.
#pragma once

#include <mvkfl/export.h>
#include <mvkfl/util/result.h>

#include <cstdint>
#include <string>

namespace mvkfl::rest::stats {

// Registers (or moves) the name to the URL's host.
MVKFL_API Result<void> Record(const std::string& name, const std::string& url);
// Seconds since 1970 of the last success to the name's host; 0 when never.
MVKFL_API int64_t GetLastSuccess(const std::string& name);
// Stamps the first entry of the host with now.
MVKFL_API void MarkSuccess(const std::string& host);

}  // namespace mvkfl::rest::stats
