// The health record a module reports: its UUID and an error code, as JSON and as text.
#pragma once

#include <mvkfl/export.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <string>

namespace mvkfl::module {

struct Status {
  std::array<uint8_t, 16> module_uuid{};  // in the order the text form writes them
  uint32_t error_code = 0;
};

// {"module_uuid": "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", "error_code": n}
MVKFL_API void to_json(nlohmann::json& j, Status s);
// Accepts 32 hexadecimal digits with hyphens anywhere, optionally in braces; anything else
// throws std::runtime_error "Could not parse uuid: <text>". JSON type errors are nlohmann's.
MVKFL_API void from_json(const nlohmann::json& j, Status& s);

namespace HealthEx {

// "module_uuid: <uuid>, error_code: <code>"
MVKFL_API std::string to_string(const Status& status);

}  // namespace HealthEx

namespace detail {

MVKFL_API std::string UuidToString(const std::array<uint8_t, 16>& uuid);

}  // namespace detail

}  // namespace mvkfl::module
