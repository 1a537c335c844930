/*
 * Builds absolute security descriptors in the caller's memory and reads absolute or self-relative
 * ones into a Descriptor. InitializeSecurityDescriptor has to run first, because the setters go
 * through Absolute, which refuses a wrong revision. SIDs and ACLs are held by pointer and not
 * copied, so they must outlive both the descriptor and a parsed Descriptor.
 */
#include <win32/errors.h>
#include <win32/securitybaseapi.h>

#include <cstring>

#include "security.h"

namespace {

SECURITY_DESCRIPTOR* Absolute(PSECURITY_DESCRIPTOR sd) {
  auto* d = static_cast<SECURITY_DESCRIPTOR*>(sd);
  if (d == nullptr || d->Revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return nullptr;
  }
  if (d->Control & SE_SELF_RELATIVE) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);  // only absolute descriptors can be edited
    return nullptr;
  }
  return d;
}

}  // namespace

namespace win32::detail {

bool ParseDescriptor(const void* sd, Descriptor& out) {
  out = {};
  const auto* d = static_cast<const SECURITY_DESCRIPTOR*>(sd);
  if (d->Revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return false;
  }
  const bool relative = (d->Control & SE_SELF_RELATIVE) != 0;
  // In the self-relative form a part is found by its offset from the start of the descriptor, and
  // offset 0 means it is absent. In the absolute form the field itself holds a pointer, which is
  // copied out bytewise.
  auto part = [&](size_t absoluteOffset, DWORD relativeOffset) -> const void* {
    if (relative) return relativeOffset == 0 ? nullptr : static_cast<const BYTE*>(sd) + relativeOffset;
    const void* p;
    std::memcpy(&p, static_cast<const BYTE*>(sd) + absoluteOffset, sizeof(p));
    return p;
  };
  const auto* r = static_cast<const SECURITY_DESCRIPTOR_RELATIVE*>(sd);
  out.owner = part(offsetof(SECURITY_DESCRIPTOR, Owner), relative ? r->Owner : 0);
  out.daclPresent = (d->Control & SE_DACL_PRESENT) != 0;
  // A present DACL may still be null, which ApplyDacl takes as full access for everyone. An absent
  // one is null too, so callers must look at daclPresent to tell them apart.
  out.dacl = out.daclPresent
                 ? static_cast<const ACL*>(part(offsetof(SECURITY_DESCRIPTOR, Dacl), relative ? r->Dacl : 0))
                 : nullptr;
  out.daclProtected = (d->Control & SE_DACL_PROTECTED) != 0;
  if (out.owner != nullptr && !ValidSid(out.owner)) {
    SetLastError(ERROR_INVALID_OWNER);
    return false;
  }
  if (out.dacl != nullptr && !ValidAcl(out.dacl)) {
    SetLastError(ERROR_INVALID_ACL);
    return false;
  }
  return true;
}

}  // namespace win32::detail

BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD dwRevision) {
  if (pSecurityDescriptor == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (dwRevision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return FALSE;
  }
  // Zeroing leaves SE_SELF_RELATIVE clear, which makes this an absolute descriptor with no owner
  // and no DACL.
  std::memset(pSecurityDescriptor, 0, sizeof(SECURITY_DESCRIPTOR));
  static_cast<SECURITY_DESCRIPTOR*>(pSecurityDescriptor)->Revision = SECURITY_DESCRIPTOR_REVISION;
  return TRUE;
}

BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bDaclPresent, PACL pDacl,
                                      BOOL bDaclDefaulted) {
  SECURITY_DESCRIPTOR* d = Absolute(pSecurityDescriptor);
  if (d == nullptr) return FALSE;
  // Old state is dropped first, so bDaclPresent FALSE removes an earlier DACL and ignores pDacl.
  d->Control &= ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED);
  d->Dacl = nullptr;
  if (bDaclPresent) {
    d->Control |= SE_DACL_PRESENT;
    d->Dacl = pDacl;
    if (bDaclDefaulted) d->Control |= SE_DACL_DEFAULTED;
  }
  return TRUE;
}

BOOL WINAPI SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID pOwner, BOOL bOwnerDefaulted) {
  SECURITY_DESCRIPTOR* d = Absolute(pSecurityDescriptor);
  if (d == nullptr) return FALSE;
  d->Owner = pOwner;
  d->Control &= ~SE_OWNER_DEFAULTED;
  if (bOwnerDefaulted) d->Control |= SE_OWNER_DEFAULTED;
  return TRUE;
}
