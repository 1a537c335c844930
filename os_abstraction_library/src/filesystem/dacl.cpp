/*
 * Turns a perms request into a Windows access-control list and wraps it for the create calls.
 * BuildDacl gathers four SIDs, gives each a mask from AccessMaskFromPerms (LocalSystem gets full
 * control whatever was asked) and merges them into one list. CreationSecurity owns that list and
 * the descriptor pointing at it, so the object must outlive the call that receives its get()
 * pointer.
 */
#include "filesystem/dacl.h"

#include "filesystem/fs_error.h"

#include <vector>

namespace mvk::filesystem::detail {
namespace {

using std::filesystem::perms;

bool Has(perms set, perms bit) noexcept { return (set & bit) != perms::none; }

// count says how many subauthorities the SID has: the BUILTIN groups use 2, LocalSystem 1, in
// which case second is ignored.
UniqueAllocatedSid WellKnownSid(BYTE count, DWORD first, DWORD second) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  UniqueAllocatedSid sid;
  if (!AllocateAndInitializeSid(&nt, count, first, second, 0, 0, 0, 0, 0, 0, sid.put()))
    ThrowFilesystemError("AllocateAndInitializeSid", path());
  return sid;
}

EXPLICIT_ACCESS_W Entry(PSID sid, TRUSTEE_TYPE type, DWORD mask, DWORD inheritance) noexcept {
  EXPLICIT_ACCESS_W e{};
  e.grfAccessPermissions = mask;
  e.grfAccessMode = SET_ACCESS;
  e.grfInheritance = inheritance;
  e.Trustee.pMultipleTrustee = nullptr;
  e.Trustee.MultipleTrusteeOperation = NO_MULTIPLE_TRUSTEE;
  e.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  e.Trustee.TrusteeType = type;
  // With TRUSTEE_IS_SID the name field carries the SID pointer itself. The entry only borrows it,
  // so the SID must stay alive until SetEntriesInAclW has run.
  e.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid);
  return e;
}

}  // namespace

// Owner bits go to the process user, group bits to Administrators and others bits to Users. For
// 0755 the user gets GENERIC_READ | GENERIC_ALL | GENERIC_EXECUTE, and the other two get
// GENERIC_READ | GENERIC_EXECUTE. For 0777 those two also get GENERIC_WRITE and DELETE, and 01777
// takes DELETE away again.
DWORD AccessMaskFromPerms(perms p, Trustee trustee) noexcept {
  struct Bits {
    perms read, write, exec;
  };
  static constexpr Bits kOwner{perms::owner_read, perms::owner_write, perms::owner_exec};
  static constexpr Bits kGroup{perms::group_read, perms::group_write, perms::group_exec};
  static constexpr Bits kOthers{perms::others_read, perms::others_write, perms::others_exec};
  const Bits& bits = trustee == Trustee::ProcessUser ? kOwner : trustee == Trustee::Administrators ? kGroup : kOthers;
  DWORD mask = 0;
  if (Has(p, bits.read)) mask |= GENERIC_READ;
  if (Has(p, bits.write)) {
    // The owner's write is full control; the sticky bit keeps the others from deleting.
    if (trustee == Trustee::ProcessUser) {
      mask |= GENERIC_ALL;
    } else {
      mask |= GENERIC_WRITE;
      if (!Has(p, perms::sticky_bit)) mask |= DELETE;
    }
  }
  if (Has(p, bits.exec)) mask |= GENERIC_EXECUTE;
  return mask;
}

UniqueLocal<PSID> GetProcessUserSid() {
  UniqueHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) ThrowFilesystemError("OpenProcessToken", path());
  DWORD size = 0;
  // This call has no buffer and is expected to fail; it is made for the size it reports, so its
  // result is not checked, only that size is not zero.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) ThrowFilesystemError("GetTokenInformation", path());
  std::vector<BYTE> buffer(size, 0);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
    ThrowFilesystemError("GetTokenInformation", path());
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  // User.Sid points into buffer, which dies with this function, so the SID is copied into memory
  // the caller will own.
  const DWORD length = GetLengthSid(user->User.Sid);
  UniqueLocal<PSID> copy(LocalAlloc(LMEM_ZEROINIT, length));
  if (!copy) ThrowFilesystemError("LocalAlloc", path());
  if (!CopySid(length, copy.get(), user->User.Sid)) ThrowFilesystemError("CopySid", path());
  return copy;
}

UniqueLocal<PACL> BuildDacl(perms p, ExtendedPermissions ext) {
  UniqueLocal<PSID> user = GetProcessUserSid();
  UniqueAllocatedSid admins = WellKnownSid(2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS);
  UniqueAllocatedSid users = WellKnownSid(2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS);
  UniqueAllocatedSid system = WellKnownSid(1, SECURITY_LOCAL_SYSTEM_RID, 0);
  // Protected keeps the entries on the object itself; otherwise files and directories created
  // inside it inherit them.
  const DWORD inheritance =
      ext == ExtendedPermissions::Protected ? NO_INHERITANCE : (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
  EXPLICIT_ACCESS_W entries[4] = {
      Entry(system.get(), TRUSTEE_IS_USER, GENERIC_ALL, inheritance),
      Entry(user.get(), TRUSTEE_IS_USER, AccessMaskFromPerms(p, Trustee::ProcessUser), inheritance),
      Entry(admins.get(), TRUSTEE_IS_GROUP, AccessMaskFromPerms(p, Trustee::Administrators), inheritance),
      Entry(users.get(), TRUSTEE_IS_GROUP, AccessMaskFromPerms(p, Trustee::Users), inheritance),
  };
  UniqueLocal<PACL> acl;
  // The null old list means the result holds just these four entries. SetEntriesInAclW returns its
  // error instead of setting the last error, so the code is passed on explicitly.
  if (const DWORD result = SetEntriesInAclW(4, entries, nullptr, acl.put()); result != ERROR_SUCCESS)
    ThrowFilesystemError("SetEntriesInAcl", path(), result);
  return acl;
}

CreationSecurity::CreationSecurity(perms p, ExtendedPermissions ext, const path& target)
    : acl_(BuildDacl(p, ext)) {
  descriptor_.reset(LocalAlloc(LMEM_ZEROINIT, SECURITY_DESCRIPTOR_MIN_LENGTH));
  if (!descriptor_) ThrowFilesystemError("LocalAlloc", target);
  if (!InitializeSecurityDescriptor(descriptor_.get(), SECURITY_DESCRIPTOR_REVISION))
    ThrowFilesystemError("InitializeSecurityDescriptor", target);
  // The descriptor stores the pointer to the list, not a copy, so acl_ has to live as long as
  // descriptor_. TRUE marks the DACL as present; FALSE says it was given explicitly and not by
  // default.
  if (!SetSecurityDescriptorDacl(descriptor_.get(), TRUE, acl_.get(), FALSE))
    ThrowFilesystemError("SetSecurityDescriptorDacl", target);
  attributes_.nLength = sizeof(SECURITY_ATTRIBUTES);
  attributes_.lpSecurityDescriptor = descriptor_.get();
  attributes_.bInheritHandle = FALSE;
}

}  // namespace mvk::filesystem::detail
