/*
 * Checks, builds and reads access control lists, each a header followed by variable-sized entries
 * packed end to end. There is no index: the n-th entry and the free space are found by adding up
 * entry sizes from the front. Those walks trust the stored sizes, so each public call that takes
 * an existing list runs ValidAcl on it first. InitializeAcl prepares an empty list, the Add calls
 * append to it in place, and SetEntriesInAclW leaves its input alone and allocates a new list.
 */
#include <win32/aclapi.h>
#include <win32/errors.h>
#include <win32/securitybaseapi.h>

#include <cstring>
#include <vector>

#include "security.h"

namespace win32::detail {

// Walks the entries and holds that each lies wholly inside AclSize. Entry types other than allow
// and deny are checked for size only, as their layout past the header is not known here.
bool ValidAcl(const ACL* acl) {
  if (acl == nullptr || (acl->AclRevision != ACL_REVISION && acl->AclRevision != ACL_REVISION_DS) ||
      acl->AclSize < sizeof(ACL))
    return false;
  size_t offset = sizeof(ACL);
  for (WORD i = 0; i < acl->AceCount; ++i) {
    // The header must fit before its AceSize can be read.
    if (offset + sizeof(ACE_HEADER) > acl->AclSize) return false;
    const ACE_HEADER* ace = AceAt(acl, offset);
    // The lower bound also makes every step move forward.
    if (ace->AceSize < 8 || offset + ace->AceSize > acl->AclSize) return false;
    if (ace->AceType == ACCESS_ALLOWED_ACE_TYPE || ace->AceType == ACCESS_DENIED_ACE_TYPE) {
      // The SID must fit inside the entry before its fields are read.
      if (ace->AceSize < 16) return false;
      const auto* sid = static_cast<const SID*>(AceSid(ace));
      // An entry is 8 bytes of header and mask, then the SID. A SID with one sub-authority takes
      // 12 bytes, so its entry needs at least 20.
      if (!ValidSid(sid) || 8 + SidLength(sid) > ace->AceSize) return false;
    }
    offset += ace->AceSize;
  }
  return true;
}

namespace {

// Offset of the first free byte, which is where the next entry goes. The list must have passed
// ValidAcl.
size_t UsedSize(const ACL* acl) {
  size_t offset = sizeof(ACL);
  ForEachAce(acl, [&](const ACE_HEADER* ace) { offset += ace->AceSize; });
  return offset;
}

// An entry waiting to be written. The SID is borrowed from the old list or the caller's input, so
// both must stay unchanged until the new list is filled.
struct Entry {
  BYTE type;
  BYTE flags;
  ACCESS_MASK mask;
  const void* sid;
};

// Lengths are compared first so that memcmp never reads past the shorter SID.
bool SameSid(const void* a, const void* b) {
  return SidLength(a) == SidLength(b) && std::memcmp(a, b, SidLength(a)) == 0;
}

}  // namespace
}  // namespace win32::detail

using namespace win32::detail;

BOOL WINAPI InitializeAcl(PACL pAcl, DWORD nAclLength, DWORD dwAclRevision) {
  // AclSize is a 16-bit field, hence the upper limit.
  if (pAcl == nullptr || nAclLength > 0xFFFF || (dwAclRevision != ACL_REVISION && dwAclRevision != ACL_REVISION_DS)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (nAclLength < sizeof(ACL)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memset(pAcl, 0, sizeof(ACL));
  pAcl->AclRevision = static_cast<BYTE>(dwAclRevision);
  // A length of 30 is recorded as 28; the spare bytes are never used.
  pAcl->AclSize = static_cast<WORD>(nAclLength & ~3u);  // entries stay DWORD aligned
  return TRUE;
}

// Appends at the end, without sorting entries into canonical order. All checks come before the
// first write, so a failed call leaves the list as it was.
BOOL WINAPI AddAccessAllowedAceEx(PACL pAcl, DWORD dwAceRevision, DWORD AceFlags, DWORD AccessMask, PSID pSid) {
  if (!ValidAcl(pAcl)) {
    SetLastError(ERROR_INVALID_ACL);
    return FALSE;
  }
  if (dwAceRevision != ACL_REVISION && dwAceRevision != ACL_REVISION_DS) {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return FALSE;
  }
  if (!ValidSid(pSid)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  if ((AceFlags & ~static_cast<DWORD>(VALID_INHERIT_FLAGS)) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return FALSE;
  }
  const size_t used = UsedSize(pAcl);
  const size_t size = 8 + SidLength(pSid);
  // An exact fit is allowed: a 28-byte list holds its 8-byte header and one 20-byte entry.
  if (used + size > pAcl->AclSize) {
    SetLastError(ERROR_ALLOTTED_SPACE_EXCEEDED);
    return FALSE;
  }
  auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(reinterpret_cast<BYTE*>(pAcl) + used);
  ace->Header.AceType = ACCESS_ALLOWED_ACE_TYPE;
  ace->Header.AceFlags = static_cast<BYTE>(AceFlags);
  ace->Header.AceSize = static_cast<WORD>(size);
  ace->Mask = AccessMask;
  std::memcpy(&ace->SidStart, pSid, SidLength(pSid));
  ++pAcl->AceCount;
  return TRUE;
}

BOOL WINAPI AddAccessAllowedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid) {
  return AddAccessAllowedAceEx(pAcl, dwAceRevision, 0, AccessMask, pSid);
}

// Hands out a pointer into the list itself, so the caller must not free it, and writing through it
// changes the list.
BOOL WINAPI GetAce(PACL pAcl, DWORD dwAceIndex, LPVOID* pAce) {
  if (!ValidAcl(pAcl) || pAce == nullptr || dwAceIndex >= pAcl->AceCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  size_t offset = sizeof(ACL);
  for (DWORD i = 0; i < dwAceIndex; ++i) offset += AceAt(pAcl, offset)->AceSize;
  *pAce = reinterpret_cast<BYTE*>(pAcl) + offset;
  return TRUE;
}

// Returns its error code directly instead of setting the last error. *NewAcl is written only on
// success, and the caller then owns that LocalAlloc block.
DWORD WINAPI SetEntriesInAclW(ULONG cCountOfExplicitEntries, PEXPLICIT_ACCESS_W pListOfExplicitEntries, PACL OldAcl,
                              PACL* NewAcl) {
  if (NewAcl == nullptr || (cCountOfExplicitEntries > 0 && pListOfExplicitEntries == nullptr))
    return ERROR_INVALID_PARAMETER;
  if (OldAcl != nullptr && !ValidAcl(OldAcl)) return ERROR_INVALID_ACL;

  std::vector<Entry> denied, kept, allowed;
  if (OldAcl != nullptr)
    ForEachAce(OldAcl, [&](const ACE_HEADER* ace) {
      // Only allow and deny entries are carried over, in their old order.
      if (ace->AceType == ACCESS_ALLOWED_ACE_TYPE || ace->AceType == ACCESS_DENIED_ACE_TYPE)
        kept.push_back({ace->AceType, ace->AceFlags, AceMask(ace), AceSid(ace)});
    });
  for (ULONG i = 0; i < cCountOfExplicitEntries; ++i) {
    const EXPLICIT_ACCESS_W& e = pListOfExplicitEntries[i];
    if (e.Trustee.pMultipleTrustee != nullptr || e.Trustee.MultipleTrusteeOperation != NO_MULTIPLE_TRUSTEE ||
        e.Trustee.TrusteeForm != TRUSTEE_IS_SID)
      return ERROR_INVALID_PARAMETER;
    const void* sid = e.Trustee.ptstrName;
    if (!ValidSid(sid)) return ERROR_INVALID_SID;
    const BYTE flags = static_cast<BYTE>(e.grfInheritance & VALID_INHERIT_FLAGS);
    // Removes the trustee's old entries, both allow and deny. Entries queued earlier in this same
    // call are not touched.
    auto dropOld = [&] {
      std::erase_if(kept, [&](const Entry& k) { return SameSid(k.sid, sid); });
    };
    switch (e.grfAccessMode) {
      case NOT_USED_ACCESS: break;
      // Granting adds an entry beside the trustee's old ones, whereas SET_ACCESS replaces them.
      case GRANT_ACCESS: allowed.push_back({ACCESS_ALLOWED_ACE_TYPE, flags, e.grfAccessPermissions, sid}); break;
      case SET_ACCESS:
        dropOld();
        allowed.push_back({ACCESS_ALLOWED_ACE_TYPE, flags, e.grfAccessPermissions, sid});
        break;
      case DENY_ACCESS: denied.push_back({ACCESS_DENIED_ACE_TYPE, flags, e.grfAccessPermissions, sid}); break;
      case REVOKE_ACCESS: dropOld(); break;
      default: return ERROR_INVALID_PARAMETER;
    }
  }
  // Denials first, as in a canonical ACL.
  std::vector<Entry> all;
  all.insert(all.end(), denied.begin(), denied.end());
  all.insert(all.end(), kept.begin(), kept.end());
  all.insert(all.end(), allowed.begin(), allowed.end());
  size_t size = sizeof(ACL);
  for (const Entry& e : all) size += 8 + SidLength(e.sid);
  // 0xFFFC is the largest multiple of four that fits the 16-bit AclSize.
  if (size > 0xFFFC) return ERROR_INVALID_PARAMETER;
  // LPTR zero-fills the block, so AceCount starts at 0 and can be counted up below.
  auto* acl = static_cast<ACL*>(LocalAlloc(LPTR, size));
  if (acl == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  acl->AclRevision = ACL_REVISION;
  acl->AclSize = static_cast<WORD>(size);
  size_t offset = sizeof(ACL);
  for (const Entry& e : all) {
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(reinterpret_cast<BYTE*>(acl) + offset);
    ace->Header.AceType = e.type;
    ace->Header.AceFlags = e.flags;
    ace->Header.AceSize = static_cast<WORD>(8 + SidLength(e.sid));
    ace->Mask = e.mask;
    std::memcpy(&ace->SidStart, e.sid, SidLength(e.sid));
    offset += ace->Header.AceSize;
    ++acl->AceCount;
  }
  *NewAcl = acl;
  return ERROR_SUCCESS;
}
