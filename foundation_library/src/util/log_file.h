// The log file sink: rotates as spdlog's rotating file sink does and names its files the same way,
// but writes only through descriptors it checked itself.
#pragma once

#include <mvkfl/export.h>

#include <spdlog/sinks/sink.h>

#include <cstddef>
#include <memory>
#include <string>

namespace mvkfl::log::detail {

// Missing folders of the log file are made 0750, a new log file 0640 (owner writes, its group
// reads), whatever the umask. The file at the name is written only when it is a regular file of
// this user, opened as itself without following a link or waiting on a FIFO; a rotation renames
// the files within the folder held since the start and writes only a file it made itself.
// Failures throw spdlog::spdlog_ex.
MVKFL_API std::shared_ptr<spdlog::sinks::sink> MakeLogFileSink(const std::string& path, size_t maxSize, size_t maxFiles);

}  // namespace mvkfl::log::detail
