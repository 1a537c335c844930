// What an entry stands for, read from its name and its external attributes: Unix mode bits
// (made by host 3) or the Windows reparse-point attribute for links.
#pragma once

#include <cstdint>
#include <string_view>
#include <sys/stat.h>

namespace mvkfl::util::zip::detail {

enum class EntryKind { File, Directory, Link };

constexpr uint32_t kMadeByUnix = 3;
constexpr uint32_t kWindowsDirectory = 0x10;
constexpr uint32_t kWindowsReparsePoint = 0x400;

inline EntryKind KindOf(std::string_view name, uint32_t versionMadeBy, uint32_t external) {
  const uint32_t mode = external >> 16;
  if ((versionMadeBy >> 8) == kMadeByUnix && (mode & S_IFMT) == S_IFLNK) return EntryKind::Link;
  if ((external & kWindowsReparsePoint) != 0) return EntryKind::Link;
  if (!name.empty() && (name.back() == '/' || name.back() == '\\')) return EntryKind::Directory;
  if ((versionMadeBy >> 8) == kMadeByUnix && (mode & S_IFMT) == S_IFDIR) return EntryKind::Directory;
  if ((external & kWindowsDirectory) != 0 && (versionMadeBy >> 8) != kMadeByUnix) return EntryKind::Directory;
  return EntryKind::File;
}

// The permission bits to give an extracted file, when the archive names them.
inline uint32_t PermissionsOf(uint32_t versionMadeBy, uint32_t external) {
  return (versionMadeBy >> 8) == kMadeByUnix ? (external >> 16) & 0777 : 0;
}

}  // namespace mvkfl::util::zip::detail
