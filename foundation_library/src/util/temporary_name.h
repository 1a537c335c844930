// Names for files that are written whole before they take their final name.
#pragma once

#include <chrono>
#include <filesystem>

namespace mvkfl::util::detail {

// "<folder>/.mvk.<16 hex digits of the target's name>.<16 random hex digits>.tmp" beside the
// target: 42 bytes whatever the target's name, so any target name that fits fits its temporary
// name too, and the name tells whose temporary file it is. The random digits come from the
// system's generator. A target without a file name comes back as it is. Throws
// std::runtime_error when no random bytes can be had.
std::filesystem::path TemporaryNameBeside(const std::filesystem::path& target);

// A writer holds this on its temporary file while it writes, so that a file nobody holds is known
// to be left behind by a writer that died.
void HoldTemporary(int fd);

// Removes the temporary files of this target that a writer left behind: named for this target,
// regular, owned by this process's user, unchanged for at least `age` and held by no writer.
// Another user's file is never touched. Best effort: nothing is reported.
void RemoveLeftTemporaries(const std::filesystem::path& target,
                           std::chrono::seconds age = std::chrono::seconds(60));

}  // namespace mvkfl::util::detail
