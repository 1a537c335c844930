// Copy and move, account-name and privilege lookup.
#pragma once

#include <win32/base.h>
#include <win32/minwinbase.h>
#include <win32/winnt.h>

inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x00000001;
inline constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x00000002;
inline constexpr DWORD MOVEFILE_DELAY_UNTIL_REBOOT = 0x00000004;
inline constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x00000008;

// Copies the data, the mode bits of a new target and the last write time. A target that is the
// source itself fails with ERROR_SHARING_VIOLATION and is left intact.
WINBASEAPI BOOL WINAPI CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists);
// A rename within one file system; across file systems it fails with ERROR_NOT_SAME_DEVICE
// (MOVEFILE_COPY_ALLOWED is accepted but copies nothing). An existing directory is never replaced.
WINBASEAPI BOOL WINAPI MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags);

enum SID_NAME_USE {
  SidTypeUser = 1,
  SidTypeGroup,
  SidTypeDomain,
  SidTypeAlias,
  SidTypeWellKnownGroup,
  SidTypeDeletedAccount,
  SidTypeInvalid,
  SidTypeUnknown,
  SidTypeComputer,
  SidTypeLabel,
  SidTypeLogonSession
};
using PSID_NAME_USE = SID_NAME_USE*;

// Accounts of the passwd database ("name" or "DOMAIN\name", the domain being this machine's host
// name in upper case); root is NT AUTHORITY\SYSTEM. Only the local system (NULL) is served.
WINBASEAPI BOOL WINAPI LookupAccountNameW(LPCWSTR lpSystemName, LPCWSTR lpAccountName, PSID Sid, LPDWORD cbSid,
                                          LPWSTR ReferencedDomainName, LPDWORD cchReferencedDomainName,
                                          PSID_NAME_USE peUse);

// Knows SE_TAKE_OWNERSHIP_NAME (held through CAP_CHOWN).
WINBASEAPI BOOL WINAPI LookupPrivilegeValueW(LPCWSTR lpSystemName, LPCWSTR lpName, PLUID lpLuid);
