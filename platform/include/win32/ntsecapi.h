// The Local Security Authority's policy handle and SID lookup over the passwd and group databases.
//
// Names: S-1-5-18 is SYSTEM in "NT AUTHORITY", S-1-0-0 "NULL SID", S-1-5-32-544 and -545
// "Administrators" and "Users" in "BUILTIN"; S-1-22-1-<uid> is the passwd account and
// S-1-22-2-<gid> the group, both in the computer's NetBIOS name as domain.
#pragma once

#include <win32/base.h>
#include <win32/winbase.h>
#include <win32/winnt.h>
#include <win32/ntstatus.h>

using LSA_HANDLE = PVOID;
using PLSA_HANDLE = LSA_HANDLE*;

#define ERROR_SOME_NOT_MAPPED 1301L

#define POLICY_VIEW_LOCAL_INFORMATION 0x00000001
#define POLICY_LOOKUP_NAMES 0x00000800
#define POLICY_ALL_ACCESS 0x000F0FFF

#define LSA_LOOKUP_PREFER_INTERNET_NAMES 0x40000000
#define LSA_LOOKUP_DISALLOW_CONNECTED_ACCOUNT_INTERNET_SID 0x80000000

// Length and MaximumLength count bytes; Buffer need not be terminated.
struct LSA_UNICODE_STRING {
  USHORT Length;
  USHORT MaximumLength;
  PWSTR Buffer;
};
using PLSA_UNICODE_STRING = LSA_UNICODE_STRING*;

struct LSA_OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  PLSA_UNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
};
using PLSA_OBJECT_ATTRIBUTES = LSA_OBJECT_ATTRIBUTES*;

struct LSA_TRANSLATED_NAME {
  SID_NAME_USE Use;
  LSA_UNICODE_STRING Name;
  LONG DomainIndex;
};
using PLSA_TRANSLATED_NAME = LSA_TRANSLATED_NAME*;

struct LSA_TRUST_INFORMATION {
  LSA_UNICODE_STRING Name;
  PSID Sid;
};
using PLSA_TRUST_INFORMATION = LSA_TRUST_INFORMATION*;

struct LSA_REFERENCED_DOMAIN_LIST {
  ULONG Entries;
  PLSA_TRUST_INFORMATION Domains;
};
using PLSA_REFERENCED_DOMAIN_LIST = LSA_REFERENCED_DOMAIN_LIST*;

static_assert(sizeof(LSA_UNICODE_STRING) == 16 && sizeof(LSA_OBJECT_ATTRIBUTES) == 48);
static_assert(sizeof(LSA_TRANSLATED_NAME) == 32 && sizeof(LSA_REFERENCED_DOMAIN_LIST) == 16);

// Only the local system (SystemName null or empty).
WINBASEAPI NTSTATUS WINAPI LsaOpenPolicy(PLSA_UNICODE_STRING SystemName, PLSA_OBJECT_ATTRIBUTES ObjectAttributes,
                                         ACCESS_MASK DesiredAccess, PLSA_HANDLE PolicyHandle);

// STATUS_SUCCESS when every SID is named, STATUS_SOME_NOT_MAPPED when some, STATUS_NONE_MAPPED
// when none (the two lists are still returned then). An unnamed SID has SidTypeUnknown and
// domain index -1. Both lists are freed with LsaFreeMemory.
WINBASEAPI NTSTATUS WINAPI LsaLookupSids2(LSA_HANDLE PolicyHandle, ULONG LookupOptions, ULONG Count, PSID* Sids,
                                          PLSA_REFERENCED_DOMAIN_LIST* ReferencedDomains,
                                          PLSA_TRANSLATED_NAME* Names);

WINBASEAPI NTSTATUS WINAPI LsaFreeMemory(PVOID Buffer);
WINBASEAPI NTSTATUS WINAPI LsaClose(LSA_HANDLE ObjectHandle);

// The Win32 code of a status; ERROR_MR_MID_NOT_FOUND for a status without one.
WINBASEAPI ULONG WINAPI LsaNtStatusToWinError(NTSTATUS Status);
