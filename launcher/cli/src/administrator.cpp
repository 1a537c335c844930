/*
 * Builds the SID of the built-in Administrators group, checks it against the caller's own token
 * (the null handle), app containers included, and frees it only if it was allocated.
 */
#include "administrator.h"

#include <win32/securitybaseapi.h>

namespace mvkcli::detail {

bool IsAdministrator() {
  SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
  PSID administrators = nullptr;
  BOOL member = FALSE;
  BOOL ok = AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0,
                                     0, 0, 0, &administrators);
  if (ok) {
    ok = CheckTokenMembershipEx(nullptr, administrators, CTMF_INCLUDE_APPCONTAINER, &member);
    FreeSid(administrators);
  }
  return ok && member;
}

}  // namespace mvkcli::detail
