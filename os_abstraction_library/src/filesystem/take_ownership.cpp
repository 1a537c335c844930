#include <mvk/filesystem/permissions.h>

#include "filesystem/dacl.h"
#include "filesystem/fs_error.h"
#include "filesystem/handles.h"
#include "filesystem/own_entry.h"

#include <mutex>

namespace mvk::filesystem {
namespace detail {
namespace {

// The privilege lives on the process token, which all threads share: holders take turns, so
// one call cannot switch it back off under another.
std::mutex gPrivilegeMutex;

}  // namespace

// Enables one privilege for its lifetime and then puts back the state it found.
class ScopedPrivilege {
 public:
  explicit ScopedPrivilege(LPCWSTR name) : lock_(gPrivilegeMutex) {
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token_.put())) return;
    if (!LookupPrivilegeValueW(nullptr, name, &luid_)) return;
    privileges_.PrivilegeCount = 1;
    privileges_.Privileges[0].Luid = luid_;
    privileges_.Privileges[0].Attributes = disable_ ? 0 : SE_PRIVILEGE_ENABLED;
    DWORD size = 0;
    SetLastError(ERROR_SUCCESS);
    // Not all assigned still returns TRUE: only a clear last error means it is on.
    if (AdjustTokenPrivileges(token_.get(), FALSE, &privileges_, sizeof before_, &before_, &size) &&
        GetLastError() == ERROR_SUCCESS)
      enabled_ = true;
  }

  ~ScopedPrivilege() {
    // An empty previous state means the call changed nothing: it was on already.
    if (enabled_ && before_.PrivilegeCount > 0)
      AdjustTokenPrivileges(token_.get(), FALSE, &before_, 0, nullptr, nullptr);
  }

  ScopedPrivilege(const ScopedPrivilege&) = delete;
  ScopedPrivilege& operator=(const ScopedPrivilege&) = delete;

  bool enabled() const noexcept { return enabled_; }

 private:
  std::lock_guard<std::mutex> lock_;
  UniqueHandle token_{nullptr};
  TOKEN_PRIVILEGES privileges_{};
  TOKEN_PRIVILEGES before_{};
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
