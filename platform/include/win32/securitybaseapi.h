// SIDs and token group membership: the administrator check of the console program. The caller's
// token is its effective uid; BUILTIN\Administrators holds root alone.
#pragma once

#include <win32/base.h>

using PSID = void*;
using PBOOL = BOOL*;

struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};
using PSID_IDENTIFIER_AUTHORITY = SID_IDENTIFIER_AUTHORITY*;
static_assert(sizeof(SID_IDENTIFIER_AUTHORITY) == 6);

#define SECURITY_NT_AUTHORITY {{0, 0, 0, 0, 0, 5}}
#define SECURITY_BUILTIN_DOMAIN_RID 0x00000020
#define DOMAIN_ALIAS_RID_ADMINS 0x00000220
#define DOMAIN_ALIAS_RID_USERS 0x00000221
#define CTMF_INCLUDE_APPCONTAINER 0x00000001

WINBASEAPI BOOL WINAPI AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority,
                                                BYTE nSubAuthorityCount, DWORD nSubAuthority0,
                                                DWORD nSubAuthority1, DWORD nSubAuthority2, DWORD nSubAuthority3,
                                                DWORD nSubAuthority4, DWORD nSubAuthority5, DWORD nSubAuthority6,
                                                DWORD nSubAuthority7, PSID* pSid);
WINBASEAPI BOOL WINAPI CheckTokenMembershipEx(HANDLE TokenHandle, PSID SidToCheck, DWORD Flags, PBOOL IsMember);
WINBASEAPI PVOID WINAPI FreeSid(PSID pSid);
