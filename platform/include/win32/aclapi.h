// Building ACLs from explicit entries, and the named-object security of files.
//
// How a file's DACL becomes real protection here: mode bits for the file's owner (what the DACL
// grants the owner's SID, Users and Everyone, plus Administrators when the owner is root), its
// group (the group is set to root's group where allowed and then gets Administrators' rights;
// otherwise it gets what Users get) and others (Users and Everyone). Read rights give r, write
// rights w, execute rights x; GENERIC_ALL gives all three. Group or others write without DELETE
// sets the sticky bit. The DACL itself is kept in an extended attribute when the file system
// allows, and GetNamedSecurityInfoW gives it back while the mode bits and owner still match;
// otherwise it answers a DACL made from the mode bits.
#pragma once

#include <win32/base.h>
#include <win32/winnt.h>

enum SE_OBJECT_TYPE {
  SE_UNKNOWN_OBJECT_TYPE = 0,
  SE_FILE_OBJECT,
  SE_SERVICE,
  SE_PRINTER,
  SE_REGISTRY_KEY,
  SE_LMSHARE,
  SE_KERNEL_OBJECT,
  SE_WINDOW_OBJECT,
};

enum ACCESS_MODE {
  NOT_USED_ACCESS = 0,
  GRANT_ACCESS,
  SET_ACCESS,
  DENY_ACCESS,
  REVOKE_ACCESS,
  SET_AUDIT_SUCCESS,
  SET_AUDIT_FAILURE
};

enum MULTIPLE_TRUSTEE_OPERATION { NO_MULTIPLE_TRUSTEE, TRUSTEE_IS_IMPERSONATE };

enum TRUSTEE_FORM {
  TRUSTEE_IS_SID,
  TRUSTEE_IS_NAME,
  TRUSTEE_BAD_FORM,
  TRUSTEE_IS_OBJECTS_AND_SID,
  TRUSTEE_IS_OBJECTS_AND_NAME
};

enum TRUSTEE_TYPE {
  TRUSTEE_IS_UNKNOWN,
  TRUSTEE_IS_USER,
  TRUSTEE_IS_GROUP,
  TRUSTEE_IS_DOMAIN,
  TRUSTEE_IS_ALIAS,
  TRUSTEE_IS_WELL_KNOWN_GROUP,
  TRUSTEE_IS_DELETED,
  TRUSTEE_IS_INVALID,
  TRUSTEE_IS_COMPUTER
};

struct TRUSTEE_W {
  TRUSTEE_W* pMultipleTrustee;
  MULTIPLE_TRUSTEE_OPERATION MultipleTrusteeOperation;
  TRUSTEE_FORM TrusteeForm;
  TRUSTEE_TYPE TrusteeType;
  LPWSTR ptstrName;  // with TRUSTEE_IS_SID, the PSID
};
using PTRUSTEE_W = TRUSTEE_W*;

inline constexpr DWORD NO_INHERITANCE = 0x0;
inline constexpr DWORD SUB_OBJECTS_ONLY_INHERIT = 0x1;
inline constexpr DWORD SUB_CONTAINERS_ONLY_INHERIT = 0x2;
inline constexpr DWORD SUB_CONTAINERS_AND_OBJECTS_INHERIT = 0x3;

struct EXPLICIT_ACCESS_W {
  DWORD grfAccessPermissions;
  ACCESS_MODE grfAccessMode;
  DWORD grfInheritance;
  TRUSTEE_W Trustee;
};
using PEXPLICIT_ACCESS_W = EXPLICIT_ACCESS_W*;

static_assert(sizeof(TRUSTEE_W) == 32 && sizeof(EXPLICIT_ACCESS_W) == 48);

// One ACE per entry, in the order given (entries are not merged with each other); with an old
// ACL, SET_ACCESS replaces and DENY_ACCESS/GRANT_ACCESS add to the trustee's old entries. Only
// TRUSTEE_IS_SID trustees and GRANT_ACCESS, SET_ACCESS and DENY_ACCESS are served. The new ACL
// is LocalAlloc'ed. Returns a Win32 code.
WINBASEAPI DWORD WINAPI SetEntriesInAclW(ULONG cCountOfExplicitEntries, PEXPLICIT_ACCESS_W pListOfExplicitEntries,
                                         PACL OldAcl, PACL* NewAcl);

// SE_FILE_OBJECT only. The object that holds the last name is changed; a link there is refused
// with ERROR_ACCESS_DENIED rather than followed. Returns a Win32 code.
WINBASEAPI DWORD WINAPI SetNamedSecurityInfoW(LPWSTR pObjectName, SE_OBJECT_TYPE ObjectType,
                                              SECURITY_INFORMATION SecurityInfo, PSID psidOwner, PSID psidGroup,
                                              PACL pDacl, PACL pSacl);
// The pointers point into *ppSecurityDescriptor (self-relative, LocalAlloc'ed), which the caller
// frees with LocalFree.
WINBASEAPI DWORD WINAPI GetNamedSecurityInfoW(LPCWSTR pObjectName, SE_OBJECT_TYPE ObjectType,
                                              SECURITY_INFORMATION SecurityInfo, PSID* ppsidOwner,
                                              PSID* ppsidGroup, PACL* ppDacl, PACL* ppSacl,
                                              PSECURITY_DESCRIPTOR* ppSecurityDescriptor);
// The same for the file behind a handle that CreateFileW gave out.
WINBASEAPI DWORD WINAPI SetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo,
                                        PSID psidOwner, PSID psidGroup, PACL pDacl, PACL pSacl);
WINBASEAPI DWORD WINAPI GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo,
                                        PSID* ppsidOwner, PSID* ppsidGroup, PACL* ppDacl, PACL* ppSacl,
                                        PSECURITY_DESCRIPTOR* ppSecurityDescriptor);
