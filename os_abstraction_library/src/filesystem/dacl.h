// hostkit's permission model: a perms request onto the four-entry access-control list.
#pragma once

#include <mvk/filesystem/path.h>
#include <mvk/filesystem/permissions.h>
#include <win32/windows.h>

#include "filesystem/handles.h"

#include <filesystem>

namespace mvk::filesystem::detail {

enum class Trustee { ProcessUser, Administrators, Users };

DWORD AccessMaskFromPerms(std::filesystem::perms perms, Trustee trustee) noexcept;

// The process user's SID in LocalAlloc memory.
UniqueLocal<PSID> GetProcessUserSid();

// LocalSystem, the process user, BUILTIN\Administrators, BUILTIN\Users, in that order.
UniqueLocal<PACL> BuildDacl(std::filesystem::perms perms, ExtendedPermissions ext);

// Security attributes carrying BuildDacl's list, for creating files and directories.
class CreationSecurity {
 public:
  // Failures name p.
  CreationSecurity(std::filesystem::perms perms, ExtendedPermissions ext, const path& p);
  SECURITY_ATTRIBUTES* get() noexcept { return &attributes_; }

 private:
  UniqueLocal<PACL> acl_;
  UniqueLocal<PSECURITY_DESCRIPTOR> descriptor_;
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace mvk::filesystem::detail
