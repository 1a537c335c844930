// hostkit's file-system functions with failures as results instead of exceptions.
#pragma once

#include <mvkfl/export.h>
#include <mvkfl/util/result.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace mvkfl::filesystem {

enum class ExtendedPermissions : uint32_t {
  None = 0,
  Protected = 1,
};

MVKFL_API Result<void> CreatePath(const std::string& p, std::filesystem::perms perms, ExtendedPermissions ext);
MVKFL_API Result<void> CreatePath(const std::filesystem::path& p, std::filesystem::perms perms, ExtendedPermissions ext);

// Removes a tree; a missing path is no failure.
MVKFL_API Result<void> Delete(const std::string& p);
MVKFL_API Result<void> Delete(const std::filesystem::path& p);

MVKFL_API Result<void> Move(const std::string& from, const std::string& to);
MVKFL_API Result<void> Move(const std::filesystem::path& from, const std::filesystem::path& to);

MVKFL_API Result<void> Permissions(const std::string& p, std::filesystem::perms perms, ExtendedPermissions ext);
MVKFL_API Result<void> Permissions(const std::filesystem::path& p, std::filesystem::perms perms,
                                   ExtendedPermissions ext);

MVKFL_API Result<void> TakeOwnership(const std::filesystem::path& p);

// The first file below dir whose path ends in name.
MVKFL_API Result<std::string> FindFile(const std::string& dir, const std::string& name);
MVKFL_API Result<std::filesystem::path> FindFile(const std::filesystem::path& dir, const std::filesystem::path& name);

// Lexically normal, with native separators.
MVKFL_API std::string Collapse(const std::string& p);
MVKFL_API std::string Collapse(const std::filesystem::path& p);

// With forward slashes.
MVKFL_API std::string Normalize(const std::string& p);
MVKFL_API std::string Normalize(const std::filesystem::path& p);

// The predicates never fail: anything that goes wrong answers false.
MVKFL_API bool Exists(const std::string& p);
MVKFL_API bool Exists(const std::filesystem::path& p);
MVKFL_API bool IsBlockDevice(const std::string& p);
MVKFL_API bool IsBlockDevice(const std::filesystem::path& p);
MVKFL_API bool IsCharDevice(const std::string& p);
MVKFL_API bool IsCharDevice(const std::filesystem::path& p);
MVKFL_API bool IsDirectory(const std::string& p);
MVKFL_API bool IsDirectory(const std::filesystem::path& p);
MVKFL_API bool IsEmpty(const std::string& p);
MVKFL_API bool IsEmpty(const std::filesystem::path& p);
MVKFL_API bool IsIpcFile(const std::string& p);
MVKFL_API bool IsIpcFile(const std::filesystem::path& p);
MVKFL_API bool IsRegularFile(const std::string& p);
MVKFL_API bool IsRegularFile(const std::filesystem::path& p);
MVKFL_API bool IsSymlink(const std::string& p);
MVKFL_API bool IsSymlink(const std::filesystem::path& p);

}  // namespace mvkfl::filesystem
