// Joins a range of strings with a separator.
#pragma once

#include <string>
#include <string_view>

namespace mvkfl::config::detail {

template <typename Range>
std::string Join(const Range& parts, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const auto& part : parts) {
    if (!first) out += separator;
    out += part;
    first = false;
  }
  return out;
}

}  // namespace mvkfl::config::detail
