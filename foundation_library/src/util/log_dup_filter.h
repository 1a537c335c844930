// Internals of the log shared by its implementation and its tests.
#pragma once

#include <mvkfl/export.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace spdlog {
class logger;
namespace sinks {
class sink;
}
}  // namespace spdlog

namespace mvkfl::log::detail {

// A sink that drops a record equal in payload and component to the last written one within
// `window`, and writes "Skipped {} duplicate messages.." before the next different record.
MVKFL_API std::shared_ptr<spdlog::sinks::sink> MakeDupFilterSink(
    std::chrono::microseconds window, std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks);

// Sets the pattern (with the %N component flag, local time, CR LF) and the level on a logger.
MVKFL_API void ConfigureLogger(const std::shared_ptr<spdlog::logger>& logger, const std::string& pattern,
                               int level);

}  // namespace mvkfl::log::detail
