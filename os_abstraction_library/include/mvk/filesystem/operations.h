// Tests, creation, copy, move, deletion and search of files and directories.
#pragma once

#include <mvk/export.h>
#include <mvk/filesystem/path.h>
#include <mvk/filesystem/permissions.h>

#include <filesystem>
#include <optional>
#include <string>

namespace mvk::filesystem {

// The predicates never throw: any failure answers false.
MVK_HOSTKIT_API bool Exists(const path& p) noexcept;
MVK_HOSTKIT_API bool IsDirectory(const path& p) noexcept;
MVK_HOSTKIT_API bool IsRegularFile(const path& p) noexcept;
MVK_HOSTKIT_API bool IsSymlink(const path& p) noexcept;
MVK_HOSTKIT_API bool IsIpcFile(const path& p) noexcept;
MVK_HOSTKIT_API bool IsCharDevice(const path& p) noexcept;
MVK_HOSTKIT_API bool IsBlockDevice(const path& p) noexcept;
MVK_HOSTKIT_API bool IsEmpty(const path& p) noexcept;

// Creates p and every missing ancestor with the access-control list of perms and ext.
MVK_HOSTKIT_API void CreatePath(const path& p, std::filesystem::perms perms, ExtendedPermissions ext);
// Removes a file or an empty directory; a missing path is no error.
MVK_HOSTKIT_API void Delete(const path& p);
// Removes a tree. Links inside it are removed as links, never followed.
MVK_HOSTKIT_API void DeleteAll(const path& p);
MVK_HOSTKIT_API void Copy(const path& from, const path& to);
MVK_HOSTKIT_API void Move(const path& from, const path& to);
// The first file below searchDir whose path ends in name (at a separator boundary).
MVK_HOSTKIT_API std::optional<path> FindFile(const path& searchDir, const path& name);
MVK_HOSTKIT_API std::optional<path> GetUserHomeDirectory(const std::string& userName);

}  // namespace mvk::filesystem
