// Reason texts of HTTP status codes; the server's own reason phrase is never used.
#pragma once

#include <mvkfl/export.h>

#include <string>

namespace mvkfl::rest::detail {

// The text for the code, or "Unkown Status".
MVKFL_API std::string GetStatusText(int code);

}  // namespace mvkfl::rest::detail
