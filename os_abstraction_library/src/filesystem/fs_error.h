// Raising hostkit's file-system errors: std::filesystem::filesystem_error in the Windows category.
#pragma once

#include <mvk/filesystem/path.h>
#include <win32/windows.h>

#include <string>

namespace mvk::filesystem::detail {

// code 0 means the thread's last platform error.
[[noreturn]] void ThrowFilesystemError(const std::string& message, const path& p, DWORD code = 0);
[[noreturn]] void ThrowFilesystemError(const std::string& message, const path& p1, const path& p2, DWORD code);

// The UTF-8 text that messages embed for a path: separators made preferred.
std::string MessagePath(const path& p);

// The path's UTF-16 text, NUL-terminated, for the platform calls.
inline LPCWSTR Wide(const path& p) noexcept { return p.native().c_str(); }

}  // namespace mvk::filesystem::detail
