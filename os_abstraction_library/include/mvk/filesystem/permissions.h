// hostkit's permission model: owner/group/others bits onto a four-entry access-control list.
#pragma once

#include <mvk/export.h>
#include <mvk/filesystem/path.h>

#include <cstdint>
#include <filesystem>

namespace mvk::filesystem {

enum class ExtendedPermissions : uint32_t {
  None = 0,
  // Entries without inheritance; Permissions also marks the list protected.
  Protected = 1,
};

// Replaces the access-control list of a file, directory or IPC file. Links are refused.
MVK_HOSTKIT_API void Permissions(const path& p, std::filesystem::perms perms, ExtendedPermissions ext);
// Makes the process user the owner of p. Links are refused.
MVK_HOSTKIT_API void TakeOwnership(const path& p);

}  // namespace mvk::filesystem
