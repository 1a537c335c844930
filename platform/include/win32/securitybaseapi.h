// SIDs, ACLs, security descriptors, token queries, privileges and group membership.
//
// Accounts: root is LocalSystem S-1-5-18, any other uid S-1-22-1-<uid>, a gid S-1-22-2-<gid>.
// BUILTIN\Administrators (S-1-5-32-544) holds root alone; BUILTIN\Users (S-1-5-32-545) and
// Everyone (S-1-1-0) hold every account.
#pragma once

#include <win32/base.h>
#include <win32/winnt.h>

using PBOOL = BOOL*;

inline constexpr DWORD CTMF_INCLUDE_APPCONTAINER = 0x00000001;

// SIDs made here are released with FreeSid.
WINBASEAPI BOOL WINAPI AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority,
                                                BYTE nSubAuthorityCount, DWORD nSubAuthority0,
                                                DWORD nSubAuthority1, DWORD nSubAuthority2, DWORD nSubAuthority3,
                                                DWORD nSubAuthority4, DWORD nSubAuthority5, DWORD nSubAuthority6,
                                                DWORD nSubAuthority7, PSID* pSid);
WINBASEAPI PVOID WINAPI FreeSid(PSID pSid);
WINBASEAPI BOOL WINAPI IsValidSid(PSID pSid);
WINBASEAPI DWORD WINAPI GetLengthSid(PSID pSid);
WINBASEAPI BOOL WINAPI CopySid(DWORD nDestinationSidLength, PSID pDestinationSid, PSID pSourceSid);
WINBASEAPI BOOL WINAPI EqualSid(PSID pSid1, PSID pSid2);

WINBASEAPI BOOL WINAPI InitializeAcl(PACL pAcl, DWORD nAclLength, DWORD dwAclRevision);
WINBASEAPI BOOL WINAPI AddAccessAllowedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid);
WINBASEAPI BOOL WINAPI AddAccessAllowedAceEx(PACL pAcl, DWORD dwAceRevision, DWORD AceFlags, DWORD AccessMask,
                                             PSID pSid);
WINBASEAPI BOOL WINAPI GetAce(PACL pAcl, DWORD dwAceIndex, LPVOID* pAce);

WINBASEAPI BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD dwRevision);
WINBASEAPI BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bDaclPresent,
                                                 PACL pDacl, BOOL bDaclDefaulted);
WINBASEAPI BOOL WINAPI SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID pOwner,
                                                  BOOL bOwnerDefaulted);

// Applies the owner (chown) and the DACL (mode bits, and the exact DACL kept with the file) to a
// file, directory or socket that holds the last name (a link there is refused with
// ERROR_ACCESS_DENIED); see aclapi.h for how a DACL becomes mode bits.
WINBASEAPI BOOL WINAPI SetFileSecurityW(LPCWSTR lpFileName, SECURITY_INFORMATION SecurityInformation,
                                        PSECURITY_DESCRIPTOR pSecurityDescriptor);

// TokenUser only.
WINBASEAPI BOOL WINAPI GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                           LPVOID TokenInformation, DWORD TokenInformationLength,
                                           PDWORD ReturnLength);

// Raises or lowers the calling thread's effective capability behind each privilege. Enabling one
// the process does not hold succeeds with last error ERROR_NOT_ALL_ASSIGNED.
WINBASEAPI BOOL WINAPI AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges,
                                             PTOKEN_PRIVILEGES NewState, DWORD BufferLength,
                                             PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength);

// TokenHandle NULL means the caller's effective ids.
WINBASEAPI BOOL WINAPI CheckTokenMembershipEx(HANDLE TokenHandle, PSID SidToCheck, DWORD Flags, PBOOL IsMember);
