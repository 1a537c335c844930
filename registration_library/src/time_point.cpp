#include "time_point.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace mvkreg::detail {

namespace {
constexpr int64_t kTicksPerSecond = 10000000;
// The seconds that fit the clock this process keeps time with (nanoseconds here, so about 292
// years either side of 1970): expiries after 2038 read back too, and nothing read overflows it.
constexpr long long kMaxSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count();
}

std::string TimePointToString(std::chrono::system_clock::time_point time) {
  const int64_t ticks = std::chrono::duration_cast<Ticks>(time.time_since_epoch()).count();
  std::ostringstream stream;
  stream << ticks / kTicksPerSecond;
  if (!stream) throw std::runtime_error("Unable to convert timepoint to a string.");
  return stream.str();
}

std::chrono::system_clock::time_point TimePointFromString(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  // The end check also refuses an embedded NUL, which strtoll would stop at.
  if (end == begin || errno == ERANGE || end != begin + text.size() ||
      value < -kMaxSeconds || value > kMaxSeconds) {
    throw std::invalid_argument("Unable to parse time: '" + text + "'");
  }
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(value)));
}

}  // namespace mvkreg::detail
