// The host's log function for the REST client's lines of the register and token requests.
#pragma once

#include <mvkreg/export.h>

#include <functional>
#include <string>

namespace mvkreg::log {

// Severity as the number of mvkfl::log::Severity, then the text. Empty until the host assigns it;
// the host must not reassign it while a registration call runs.
MVKREG_API extern std::function<void(int, const std::string&)> callback;

}  // namespace mvkreg::log
