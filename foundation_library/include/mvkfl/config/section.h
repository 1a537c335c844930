// The two parts of the configuration store that callers read and write.
#pragma once

#include <cstdint>

namespace mvkfl::config {

enum class Section : uint8_t { Inventory = 0, Settings = 2 };

}  // namespace mvkfl::config
