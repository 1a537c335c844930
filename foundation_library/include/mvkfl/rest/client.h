// The REST client's front door: one call, one request, tried through each proxy attempt.
#pragma once

#include <mvkfl/export.h>
#include <mvkfl/rest/config.h>
#include <mvkfl/rest/response.h>

#include <string>

namespace mvkfl::rest::client {

// Network failures come back as a Response (status 0 with a system error, or an HTTP status).
MVKFL_API Response Get(const std::string& url, const Config& config);
MVKFL_API Response Get(const Config& config);
MVKFL_API Response Post(const std::string& url, const Config& config);
MVKFL_API Response Post(const Config& config);
// The body goes to the config's data callback, which must be set (std::bad_function_call).
MVKFL_API Response Download(const std::string& url, const Config& config);
MVKFL_API Response Download(const Config& config);

}  // namespace mvkfl::rest::client
