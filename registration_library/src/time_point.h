// The text form of a token's expiry: whole seconds since 1970 in decimal.
#pragma once

#include <chrono>
#include <cstdint>
#include <ratio>
#include <string>

namespace mvkreg::detail {

// The platform's clock unit, 100 ns; the text form is counted from it.
using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;

// Throws std::runtime_error when the text cannot be made.
std::string TimePointToString(std::chrono::system_clock::time_point time);

// Accepts what strtol accepts in base 10, the whole text, as far as the seconds fit
// std::chrono::system_clock (not only the signed 32-bit range: expiries after 2038 exist); throws
// std::invalid_argument otherwise.
std::chrono::system_clock::time_point TimePointFromString(const std::string& text);

}  // namespace mvkreg::detail
