// Names for files that are written whole before they take their final name.
#pragma once

#include <filesystem>

namespace mvkfl::util::detail {

// "<folder>/.<name>.<16 hex digits>.tmp" beside the target, the digits from the system's random
// generator; a target without a file name comes back as it is. Throws std::runtime_error when no
// random bytes can be had.
std::filesystem::path TemporaryNameBeside(const std::filesystem::path& target);

}  // namespace mvkfl::util::detail
