// The request pipeline's shared state and steps, for the client functions and their tests.
#pragma once

#include <mvkfl/export.h>
#include <mvkfl/rest/config.h>
#include <mvkfl/rest/proxy.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace mvkfl::rest::detail {

// The next request's number; the first request of a process is 1.
MVKFL_API extern std::atomic<uint32_t> RequestCounter;

// "Session <number> - <text>" to the config's log callback, else to the log.
void LogSession(const Config& config, int severity, uint32_t number, const std::string& text);
MVKFL_API std::string JoinProxySettings(const std::vector<proxy::Setting>& attempts, const std::string& separator);

}  // namespace mvkfl::rest::detail
