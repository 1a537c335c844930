// Checked narrowing of sizes for the Windows calls that take an int.
#pragma once

#include <mvkfl/util/exception.h>

#include <cstdint>
#include <fmt/format.h>
#include <limits>

namespace mvkfl::util {

// The value as an int; throws when it does not fit.
inline int SafeCast(uint64_t value) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int>::max());
  if (value > kMax)
    throw Exception(fmt::format("Size out of bounds for cast: {} > {}", value, kMax), "include/mvkfl/util/conversion", 16);
  return static_cast<int>(value);
}

}  // namespace mvkfl::util
