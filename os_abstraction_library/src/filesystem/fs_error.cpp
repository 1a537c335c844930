/*
 * Builds the filesystem_error exceptions for the other filesystem sources from a message, one or
 * two paths and a Win32 code.
 */
#include "filesystem/fs_error.h"

#include <filesystem>

namespace mvk::filesystem::detail {

void ThrowFilesystemError(const std::string& message, const path& p, DWORD code) {
  // Zero asks for the thread's last error; callers whose later calls may have changed it pass the
  // saved code.
  if (code == 0) code = GetLastError();
  throw std::filesystem::filesystem_error(message, std::filesystem::path(p), win32::make_error_code(code));
}

void ThrowFilesystemError(const std::string& message, const path& p1, const path& p2, DWORD code) {
  if (code == 0) code = GetLastError();
  throw std::filesystem::filesystem_error(message, std::filesystem::path(p1), std::filesystem::path(p2),
                                          win32::make_error_code(code));
}

// Normalizes the path for use in message text.
std::string MessagePath(const path& p) { return Normalize(p).string(); }

}  // namespace mvk::filesystem::detail
