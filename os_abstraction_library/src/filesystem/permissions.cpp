/*
 * Replaces the access list of an existing file, directory or IPC file with one built from perms
 * and ext, after refusing missing paths, links and other path types.
 */
#include <mvk/filesystem/operations.h>
#include <mvk/filesystem/permissions.h>

#include "filesystem/dacl.h"
#include "filesystem/fs_error.h"
#include "filesystem/own_entry.h"

namespace mvk::filesystem {

void Permissions(const path& p, std::filesystem::perms perms, ExtendedPermissions ext) {
  // Tested first so that a missing path reports ERROR_FILE_NOT_FOUND and not the
  // ERROR_INVALID_PARAMETER of the type check below.
  if (!Exists(p))
    detail::ThrowFilesystemError("Permission change attempted on nonexistent path: '" + detail::MessagePath(p) + "'", p,
                                 ERROR_FILE_NOT_FOUND);
  // A link is refused rather than followed: a planted link must not redirect the change.
  if (detail::IsLink(detail::LookUpOwnEntry(p)) || !(IsRegularFile(p) || IsDirectory(p) || IsIpcFile(p)))
    detail::ThrowFilesystemError("Permission change not allowed on path type: '" + detail::MessagePath(p) + "'", p,
                                 ERROR_INVALID_PARAMETER);
  detail::UniqueLocal<PACL> acl = detail::BuildDacl(perms, ext);
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION;
  // The protected flag keeps inheritable entries of the parent directory out of the new list;
  // without it Windows merges them in.
  if (ext == ExtendedPermissions::Protected) what |= PROTECTED_DACL_SECURITY_INFORMATION;
  const DWORD result = SetNamedSecurityInfoW(const_cast<LPWSTR>(detail::Wide(p)), SE_FILE_OBJECT, what, nullptr,
                                             nullptr, acl.get(), nullptr);
  // The call returns its error code directly, so the code is passed on instead of being read from
  // GetLastError.
  if (result != ERROR_SUCCESS) detail::ThrowFilesystemError("SetNamedSecurityInfo", p, result);
}

}  // namespace mvk::filesystem
