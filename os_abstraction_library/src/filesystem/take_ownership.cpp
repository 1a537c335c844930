#include <mvk/filesystem/permissions.h>

#include "filesystem/dacl.h"
#include "filesystem/fs_error.h"
#include "filesystem/handles.h"
#include "filesystem/own_entry.h"

#include <mutex>

namespace mvk::filesystem {
namespace detail {
namespace {

// The token is the process's: overlapping holders share one enabling, and the last one to
// leave puts back the state found before the first.
std::mutex gPrivilegeMutex;
int gPrivilegeHolders = 0;
TOKEN_PRIVILEGES gPrivilegeBefore{};

}  // namespace

class ScopedPrivilege {
 public:
  explicit ScopedPrivilege(LPCWSTR name) {
    std::lock_guard lock(gPrivilegeMutex);
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token_.put())) return;
    if (!LookupPrivilegeValueW(nullptr, name, &luid_)) return;
    if (gPrivilegeHolders > 0) {
      ++gPrivilegeHolders;
      enabled_ = true;
      return;
    }
    privileges_.PrivilegeCount = 1;
    privileges_.Privileges[0].Luid = luid_;
    privileges_.Privileges[0].Attributes = disable_ ? 0 : SE_PRIVILEGE_ENABLED;
    TOKEN_PRIVILEGES before{};
    DWORD beforeSize = 0;
    SetLastError(ERROR_SUCCESS);
    // Not all assigned still returns TRUE: only a clear last error means it is on.
    if (AdjustTokenPrivileges(token_.get(), FALSE, &privileges_, sizeof before, &before, &beforeSize) &&
        GetLastError() == ERROR_SUCCESS) {
      gPrivilegeBefore = before;
      if (gPrivilegeBefore.PrivilegeCount == 0) {  // nothing changed: it was on already
        gPrivilegeBefore.PrivilegeCount = 1;
        gPrivilegeBefore.Privileges[0] = privileges_.Privileges[0];
      }
      ++gPrivilegeHolders;
      enabled_ = true;
    }
  }

  ~ScopedPrivilege() {
    if (!enabled_) return;
    std::lock_guard lock(gPrivilegeMutex);
    if (--gPrivilegeHolders == 0)
      AdjustTokenPrivileges(token_.get(), FALSE, &gPrivilegeBefore, 0, nullptr, nullptr);
  }

  ScopedPrivilege(const ScopedPrivilege&) = delete;
  ScopedPrivilege& operator=(const ScopedPrivilege&) = delete;

  bool enabled() const noexcept { return enabled_; }

 private:
  UniqueHandle token_{nullptr};
  TOKEN_PRIVILEGES privileges_{};
  bool disable_ = false;
  LUID luid_{};
  bool enabled_ = false;
};

}  // namespace detail

void TakeOwnership(const path& p) {
  // A link is refused rather than followed: a planted link must not hand over another file.
  if (detail::IsLink(detail::LookUpOwnEntry(p)))
    detail::ThrowFilesystemError("Could not take ownership of path '" + detail::MessagePath(p) + "': path is a symlink.",
                                 p, ERROR_ACCESS_DENIED);
  detail::ScopedPrivilege privilege(u"SeTakeOwnershipPrivilege");
  if (!privilege.enabled())
    detail::ThrowFilesystemError("Failed to enable 'take ownership' privilege: '" + p.string() + "'", p,
                                 ERROR_NOT_ALL_ASSIGNED);
  detail::UniqueLocal<PSID> owner = detail::GetProcessUserSid();
  const DWORD result = SetNamedSecurityInfoW(const_cast<LPWSTR>(detail::Wide(p)), SE_FILE_OBJECT,
                                             OWNER_SECURITY_INFORMATION, owner.get(), nullptr, nullptr, nullptr);
  if (result != ERROR_SUCCESS)
    detail::ThrowFilesystemError(
        "Failed to take ownership of path: '" + p.string() + "' error: '" + std::to_string(result) + "'", p, result);
}

}  // namespace mvk::filesystem
