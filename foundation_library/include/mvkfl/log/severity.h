// Record severities of the log and their level texts.
#pragma once

#include <mvkfl/export.h>

#include <cstdint>
#include <string>

namespace mvkfl::log {

enum class Severity : uint8_t {
  Trace = 0,
  Debug = 1,
  Info = 2,
  Warning = 3,
  Error = 4,
  Critical = 5,
  None = 6,
};

namespace SeverityEx {

// The severity whose level text equals `text` exactly; None for an empty or unknown text.
MVKFL_API Severity Parse(const std::string& text);

}  // namespace SeverityEx

}  // namespace mvkfl::log
