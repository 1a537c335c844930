/*
 * Builds SIDs on the heap and answers whether the caller belongs to the built-in administrators or
 * users group. A SID made by AllocateAndInitializeSid goes to CheckTokenMembershipEx, which
 * compares its fields with the two known groups, and ends in FreeSid. Administrators means an
 * effective user id of 0; each caller counts as a user.
 */
#include <win32/errors.h>
#include <win32/securitybaseapi.h>

#include <unistd.h>

#include <cstring>
#include <new>

namespace {

// A SID as Windows lays it out: revision, count, authority, sub-authorities.
struct Sid {
  BYTE revision;
  BYTE subAuthorityCount;
  SID_IDENTIFIER_AUTHORITY authority;
  DWORD subAuthority[8];
};

bool IsNtAuthority(const SID_IDENTIFIER_AUTHORITY& a) {
  const BYTE nt[6] = {0, 0, 0, 0, 0, 5};
  return std::memcmp(a.Value, nt, sizeof nt) == 0;
}

}  // namespace

BOOL WINAPI AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount,
                                     DWORD s0, DWORD s1, DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6,
                                     DWORD s7, PSID* pSid) {
  if (pIdentifierAuthority == nullptr || pSid == nullptr || nSubAuthorityCount > 8) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // All eight values are stored whatever the count, so a reader must look at subAuthorityCount
  // first.
  auto* sid = new (std::nothrow) Sid{1, nSubAuthorityCount, *pIdentifierAuthority, {s0, s1, s2, s3, s4, s5, s6, s7}};
  if (sid == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  *pSid = sid;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI CheckTokenMembershipEx(HANDLE TokenHandle, PSID SidToCheck, DWORD Flags, PBOOL IsMember) {
  // Only the caller's own token is modelled.
  if (TokenHandle != nullptr || SidToCheck == nullptr || IsMember == nullptr ||
      (Flags & ~static_cast<DWORD>(CTMF_INCLUDE_APPCONTAINER)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto* sid = static_cast<const Sid*>(SidToCheck);
  // Both known groups have the form S-1-5-32-x: authority 5, two sub-authorities, the first 32.
  // Any other SID is reported as a non-member, not as an error.
  bool builtin = IsNtAuthority(sid->authority) && sid->subAuthorityCount == 2 &&
                 sid->subAuthority[0] == SECURITY_BUILTIN_DOMAIN_RID;
  bool member = false;
  if (builtin && sid->subAuthority[1] == DOMAIN_ALIAS_RID_ADMINS) member = ::geteuid() == 0;
  if (builtin && sid->subAuthority[1] == DOMAIN_ALIAS_RID_USERS) member = true;
  *IsMember = member ? TRUE : FALSE;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Takes only SIDs from AllocateAndInitializeSid, since it deletes them as Sid; null is a no-op.
PVOID WINAPI FreeSid(PSID pSid) {
  delete static_cast<Sid*>(pSid);
  return nullptr;
}
