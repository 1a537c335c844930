// Names of the script runner's pipes.
#pragma once

#include <mvkfl/export.h>

#include <string>

namespace mvkfl::process::detail {

// The next pipe name: the process-wide pipe counter (taken once per pipe, starting at 1) and 32
// different characters of [0-9a-zA-Z] in random order.
MVKFL_API std::string MakePipeName();

}  // namespace mvkfl::process::detail
