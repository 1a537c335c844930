// Process tokens over the effective ids, privileges over the calling thread's capabilities.
#include <win32/errors.h>
#include <win32/handles.h>
#include <win32/processthreadsapi.h>
#include <win32/securitybaseapi.h>
#include <win32/state.h>
#include <win32/winbase.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "security.h"

namespace {

// A pseudo handle: a fixed value that is compared directly and never looked up in the handle
// table.
const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

// Root of a user namespace is no administrator of the machine: only the initial namespace maps
// every id onto itself.
bool InInitialUserNamespace() {
  // A single line "0 0 4294967295" passes. A container map such as "0 100000 65536" fails on the
  // outside id, and a second line fails onlyLine. If the map cannot be read the answer is false,
  // so administrator membership is denied.
  std::FILE* map = std::fopen("/proc/self/uid_map", "re");
  if (map == nullptr) return false;
  unsigned long inside = 1, outside = 1, count = 0;
  const int fields = std::fscanf(map, "%lu %lu %lu", &inside, &outside, &count);
  unsigned long more = 0;
  const bool onlyLine = std::fscanf(map, "%lu", &more) != 1;
  std::fclose(map);
  return fields == 3 && onlyLine && inside == 0 && outside == 0 && count == 4294967295ul;
}

// A snapshot of the effective ids and supplementary groups at creation; later id changes in the
// process do not reach an existing token. The access mask is fixed too, and FindToken checks it on
// each use.
class Token final : public win32::HandleObject {
 public:
  explicit Token(DWORD access) : access(access), uid(::geteuid()), gid(::getegid()) {
    const int n = ::getgroups(0, nullptr);
    if (n > 0) {
      groups.resize(n);
      // The first call only asks for the count. If the second one fails, its -1 becomes 0 and the
      // token has no supplementary groups instead of zero-filled entries that would read as group
      // 0.
      groups.resize(std::max(0, ::getgroups(n, groups.data())));
    }
  }
  const DWORD access;
  const uid_t uid;
  const gid_t gid;
  std::vector<gid_t> groups;
};

// The privileges the stand-in knows, with the capability that stands for each.
struct Privilege {
  const char16_t* name;
  DWORD luid;
  int capability;
};
constexpr Privilege kPrivileges[] = {
    {u"SeTakeOwnershipPrivilege", 9, CAP_CHOWN},
};

const Privilege* FindPrivilege(const LUID& luid) {
  for (const auto& p : kPrivileges)
    if (luid.HighPart == 0 && luid.LowPart == p.luid) return &p;
  return nullptr;
}

// The kernel's capability sets in their two-word form. Pid 0 in the header means the calling
// thread, so a Write does not change other threads. Read must come first: Write hands over the
// effective, permitted and inheritable sets together, and unread ones would be all zero.
struct Capabilities {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  bool Read() { return ::syscall(SYS_capget, &header, data) == 0; }
  bool Write() { return ::syscall(SYS_capset, &header, data) == 0; }
  // The word index is cap / 32 and the bit is cap % 32, so capability 33 is bit 1 of data[1].
  static DWORD Bit(int cap) { return 1u << (cap % 32); }
  bool Permitted(int cap) const { return data[cap / 32].permitted & Bit(cap); }
  bool Effective(int cap) const { return data[cap / 32].effective & Bit(cap); }
  void SetEffective(int cap, bool on) {
    if (on)
      data[cap / 32].effective |= Bit(cap);
    else
      data[cap / 32].effective &= ~Bit(cap);
  }
};

// Returns the token only when its mask holds all the requested bits. On failure the last error is
// already set, so callers just return FALSE.
std::shared_ptr<Token> FindToken(HANDLE handle, DWORD access) {
  auto token = win32::find_handle_as<Token>(handle);
  if (!token) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if ((token->access & access) != access) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return token;
}

bool EqualNoCase(const char16_t* a, const char16_t* b) {
  // Folds ASCII letters only, which keeps the comparison independent of the locale.
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
  for (; *a != 0 && *b != 0; ++a, ++b)
    if (lower(*a) != lower(*b)) return false;
  // The loop stops at the first NUL, so the texts are equal only if both end there; a mere prefix
  // does not match.
  return *a == *b;
}

}  // namespace

HANDLE WINAPI GetCurrentProcess(void) { return kCurrentProcess; }

// Whatever access the caller asks for is recorded as granted; it then limits what the other calls
// will do with this handle.
BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle) {
  if (ProcessHandle != kCurrentProcess) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (TokenHandle == nullptr) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  *TokenHandle = win32::insert_handle(std::make_shared<Token>(DesiredAccess));
  return TRUE;
}

BOOL WINAPI GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                LPVOID TokenInformation, DWORD TokenInformationLength, PDWORD ReturnLength) {
  auto token = FindToken(TokenHandle, TOKEN_QUERY);
  if (!token) return FALSE;
  if (TokenInformationClass != TokenUser) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (ReturnLength == nullptr) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  const auto sid = win32::detail::SidFromString(win32::user_sid_string(token->uid));
  // The SID is stored right behind the TOKEN_USER struct in the same buffer. Where that struct
  // takes 16 bytes, a 28-byte SID needs 44. The size is reported before the length check, so a
  // first call with a null buffer can ask for it.
  const DWORD needed = static_cast<DWORD>(sizeof(TOKEN_USER) + sid.size());
  *ReturnLength = needed;
  if (TokenInformation == nullptr || TokenInformationLength < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* user = static_cast<TOKEN_USER*>(TokenInformation);
  BYTE* sidAt = static_cast<BYTE*>(TokenInformation) + sizeof(TOKEN_USER);
  std::memcpy(sidAt, sid.data(), sid.size());
  // Points into the caller's own buffer, so the SID is valid only as long as that buffer stays in
  // place.
  user->User.Sid = sidAt;
  user->User.Attributes = 0;
  return TRUE;
}

BOOL WINAPI LookupPrivilegeValueW(LPCWSTR lpSystemName, LPCWSTR lpName, PLUID lpLuid) {
  if (lpSystemName != nullptr && *lpSystemName != 0) {
    SetLastError(ERROR_BAD_NETPATH);  // only the local system is served
    return FALSE;
  }
  if (lpName == nullptr || lpLuid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  for (const auto& p : kPrivileges)
    if (EqualNoCase(lpName, p.name)) {
      *lpLuid = {p.luid, 0};
      return TRUE;
    }
  SetLastError(ERROR_NO_SUCH_PRIVILEGE);
  return FALSE;
}

// Works in stages: collect the wanted changes, work out which of them alter anything, check the
// caller's buffer, and only then write the capabilities. An early return therefore leaves the
// thread's privileges as they were.
BOOL WINAPI AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges, PTOKEN_PRIVILEGES NewState,
                                  DWORD BufferLength, PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength) {
  // Reading back the previous state counts as a query, so it needs TOKEN_QUERY on top of the
  // adjust right.
  auto token = FindToken(TokenHandle, TOKEN_ADJUST_PRIVILEGES | (PreviousState != nullptr ? TOKEN_QUERY : 0));
  if (!token) return FALSE;
  if (!DisableAllPrivileges && NewState == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Capabilities caps;
  if (!caps.Read()) return win32::set_last_error_from_errno(errno), FALSE;

  struct Change {
    const Privilege* privilege;
    bool enable;
  };
  std::vector<Change> changes;
  bool allAssigned = true;
  if (DisableAllPrivileges) {
    for (const auto& p : kPrivileges) changes.push_back({&p, false});
  } else {
    for (DWORD i = 0; i < NewState->PrivilegeCount; ++i) {
      const LUID_AND_ATTRIBUTES& entry = NewState->Privileges[i];
      if (entry.Attributes & SE_PRIVILEGE_REMOVED) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      const Privilege* p = FindPrivilege(entry.Luid);
      // An unknown or unpermitted privilege does not fail the call; the others are still applied.
      // The caller learns of it only through ERROR_NOT_ALL_ASSIGNED beside a TRUE result.
      if (p == nullptr || !caps.Permitted(p->capability)) {
        allAssigned = false;  // a privilege the process does not hold
        continue;
      }
      changes.push_back({p, (entry.Attributes & SE_PRIVILEGE_ENABLED) != 0});
    }
  }
  // Only privileges whose state changes go into the previous state.
  std::vector<LUID_AND_ATTRIBUTES> previous;
  for (const Change& c : changes)
    if (caps.Effective(c.privilege->capability) != c.enable)
      previous.push_back({{c.privilege->luid, 0}, c.enable ? 0u : static_cast<DWORD>(SE_PRIVILEGE_ENABLED)});
  if (PreviousState != nullptr) {
    // TOKEN_PRIVILEGES already has room for one entry, so an empty list still asks for the whole
    // struct. With 12-byte entries, none or one needs 16 bytes.
    const DWORD needed = static_cast<DWORD>(
        std::max(sizeof(TOKEN_PRIVILEGES), sizeof(DWORD) + previous.size() * sizeof(LUID_AND_ATTRIBUTES)));
    if (ReturnLength != nullptr) *ReturnLength = needed;
    if (BufferLength < needed) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
  }
  for (const Change& c : changes) caps.SetEffective(c.privilege->capability, c.enable);
  if (!changes.empty() && !caps.Write()) return win32::set_last_error_from_errno(errno), FALSE;
  if (PreviousState != nullptr) {
    PreviousState->PrivilegeCount = static_cast<DWORD>(previous.size());
    if (!previous.empty())
      std::memcpy(PreviousState->Privileges, previous.data(), previous.size() * sizeof(LUID_AND_ATTRIBUTES));
  }
  SetLastError(allAssigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
  return TRUE;
}

// Compares the SID as text with those of the token's user, primary group and supplementary groups,
// plus the well-known groups. Being no member is a successful answer: the result goes into
// IsMember, while FALSE as return value means that the check itself failed.
BOOL WINAPI CheckTokenMembershipEx(HANDLE TokenHandle, PSID SidToCheck, DWORD Flags, PBOOL IsMember) {
  if ((Flags & ~CTMF_INCLUDE_APPCONTAINER) != 0 || IsMember == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!win32::detail::ValidSid(SidToCheck)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  std::shared_ptr<Token> token;
  // Without a token the check uses the effective ids of this moment, through a temporary token
  // that never gets a handle.
  if (TokenHandle == nullptr)
    token = std::make_shared<Token>(TOKEN_QUERY);
  else if (!(token = FindToken(TokenHandle, TOKEN_QUERY)))
    return FALSE;
  const std::string sid = win32::detail::SidString(SidToCheck);
  bool member = sid == win32::user_sid_string(token->uid) || sid == win32::detail::kEveryone ||
                sid == win32::detail::kUsers || (token->uid == 0 && sid == win32::detail::kAdministrators && InInitialUserNamespace()) ||
                sid == win32::group_sid_string(token->gid);
  for (gid_t g : token->groups) member = member || sid == win32::group_sid_string(g);
  *IsMember = member ? TRUE : FALSE;
  return TRUE;
}
