// File access control: a file open to everyone, and a file only the process's user may use.
#pragma once

#include <mvkfl/export.h>

#include <string>

namespace mvkfl::os::storage {

// Replaces the file's DACL with one that grants Everyone every right; an empty path does nothing.
MVKFL_API void AllowAllAccess(const std::string& path);

// Creates the file, or empties an existing one, readable and writable by the process's user
// alone (an existing file is restricted as well). A symbolic link at the path is not followed.
MVKFL_API void CreateRestrictedFile(const std::string& path);

namespace detail {

// Throws "'<api>' failed with error code: <GetLastError as %08x>".
[[noreturn]] MVKFL_API void ThrowLastError(const std::string& api);

}  // namespace detail

}  // namespace mvkfl::os::storage
