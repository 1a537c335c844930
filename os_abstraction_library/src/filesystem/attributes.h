// Reading attributes and identities of files through a handle.
#pragma once

#include <mvk/filesystem/path.h>
#include <win32/windows.h>

#include <optional>

namespace mvk::filesystem::detail {

inline constexpr DWORD kUnknownAttributes = 0xFFFFFFFF;

// Follows links: a link reports what it points at, a dangling one unknown attributes.
// On failure the thread's last error tells why.
DWORD GetAttributesByHandle(const path& p) noexcept;
// The object itself, links not followed.
DWORD GetOwnAttributes(const path& p) noexcept;

inline bool Known(DWORD attributes) noexcept { return attributes != kUnknownAttributes; }
inline bool HasDirectory(DWORD attributes) noexcept {
  return Known(attributes) && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}
inline bool HasReparsePoint(DWORD attributes) noexcept {
  return Known(attributes) && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Which object a path reaches (links followed): same identity, same file.
struct FileIdentity {
  DWORD volume = 0;
  DWORD indexHigh = 0;
  DWORD indexLow = 0;
  bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> GetIdentity(const path& p) noexcept;

}  // namespace mvk::filesystem::detail
