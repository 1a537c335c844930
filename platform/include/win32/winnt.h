// Access rights, file attributes, reparse tags, and the security structures (SID, ACL, ACE,
// security descriptor, token information, privileges) with their Windows layouts.
#pragma once

#include <win32/base.h>

using ACCESS_MASK = DWORD;
using PACCESS_MASK = ACCESS_MASK*;

// Standard and generic rights.
inline constexpr DWORD DELETE = 0x00010000;
inline constexpr DWORD READ_CONTROL = 0x00020000;
inline constexpr DWORD WRITE_DAC = 0x00040000;
inline constexpr DWORD WRITE_OWNER = 0x00080000;
inline constexpr DWORD SYNCHRONIZE = 0x00100000;
// DELETE, READ_CONTROL, WRITE_DAC and WRITE_OWNER together; SYNCHRONIZE is left out, which is the
// one bit STANDARD_RIGHTS_ALL adds.
inline constexpr DWORD STANDARD_RIGHTS_REQUIRED = 0x000F0000;
inline constexpr DWORD STANDARD_RIGHTS_READ = READ_CONTROL;
inline constexpr DWORD STANDARD_RIGHTS_WRITE = READ_CONTROL;
inline constexpr DWORD STANDARD_RIGHTS_EXECUTE = READ_CONTROL;
inline constexpr DWORD STANDARD_RIGHTS_ALL = 0x001F0000;
inline constexpr DWORD MAXIMUM_ALLOWED = 0x02000000;
inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD GENERIC_EXECUTE = 0x20000000;
inline constexpr DWORD GENERIC_ALL = 0x10000000;

// File rights.
inline constexpr DWORD FILE_READ_DATA = 0x0001;
// Shares its bit with FILE_READ_DATA: whether the object is a file or a directory decides the
// meaning. The pairs at 0x0002, 0x0004 and 0x0020 work the same way.
inline constexpr DWORD FILE_LIST_DIRECTORY = 0x0001;
inline constexpr DWORD FILE_WRITE_DATA = 0x0002;
inline constexpr DWORD FILE_ADD_FILE = 0x0002;
inline constexpr DWORD FILE_APPEND_DATA = 0x0004;
inline constexpr DWORD FILE_ADD_SUBDIRECTORY = 0x0004;
inline constexpr DWORD FILE_READ_EA = 0x0008;
inline constexpr DWORD FILE_WRITE_EA = 0x0010;
inline constexpr DWORD FILE_EXECUTE = 0x0020;
inline constexpr DWORD FILE_TRAVERSE = 0x0020;
inline constexpr DWORD FILE_DELETE_CHILD = 0x0040;
inline constexpr DWORD FILE_READ_ATTRIBUTES = 0x0080;
inline constexpr DWORD FILE_WRITE_ATTRIBUTES = 0x0100;
// Works out to 0x001F01FF: the standard rights, SYNCHRONIZE and the nine file-specific bits 0x0001
// to 0x0100.
inline constexpr DWORD FILE_ALL_ACCESS = (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FF);
// READ_CONTROL, SYNCHRONIZE, FILE_READ_ATTRIBUTES, FILE_READ_EA and FILE_READ_DATA. The three
// FILE_GENERIC masks overlap in READ_CONTROL and SYNCHRONIZE, so test with (mask & X) == X; a
// non-zero result alone proves nothing.
inline constexpr DWORD FILE_GENERIC_READ = 0x00120089;
inline constexpr DWORD FILE_GENERIC_WRITE = 0x00120116;
inline constexpr DWORD FILE_GENERIC_EXECUTE = 0x001200A0;

inline constexpr DWORD FILE_SHARE_READ = 0x00000001;
inline constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
inline constexpr DWORD FILE_SHARE_DELETE = 0x00000004;

inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x00000004;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
inline constexpr DWORD FILE_ATTRIBUTE_DEVICE = 0x00000040;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
inline constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x00000100;
inline constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x00000400;

// Bit 0x20000000 marks a name surrogate, a reparse point that stands for another path. Mount
// points and symbolic links carry it, the socket tag below does not.
inline constexpr DWORD IO_REPARSE_TAG_MOUNT_POINT = 0xA0000003;
inline constexpr DWORD IO_REPARSE_TAG_SYMLINK = 0xA000000C;
// A Unix-domain socket endpoint file.
inline constexpr DWORD IO_REPARSE_TAG_AF_UNIX = 0x80000023;

// Security identifiers.
struct SID_IDENTIFIER_AUTHORITY {
  // Big-endian, unlike the sub-authorities: authority 5 is stored as 5 in the last byte.
  BYTE Value[6];
};
using PSID_IDENTIFIER_AUTHORITY = SID_IDENTIFIER_AUTHORITY*;

// Variable length: SubAuthority really has SubAuthorityCount elements, so a SID takes 8 + 4 *
// count bytes. S-1-5-32-544 has two and takes 16 bytes, while sizeof(SID) covers only one.
struct SID {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  DWORD SubAuthority[1];
};
using PSID = void*;

inline constexpr DWORD SID_REVISION = 1;
inline constexpr DWORD SID_MAX_SUB_AUTHORITIES = 15;
// The largest SID: 8 + 4 * 15 sub-authorities = 68 bytes.
inline constexpr DWORD SECURITY_MAX_SID_SIZE = 68;

// The outer braces are for the structure and the inner ones for its array, so these macros work
// only as initializers.
#define SECURITY_NULL_SID_AUTHORITY {{0, 0, 0, 0, 0, 0}}
#define SECURITY_WORLD_SID_AUTHORITY {{0, 0, 0, 0, 0, 1}}
#define SECURITY_NT_AUTHORITY {{0, 0, 0, 0, 0, 5}}
// The null and world RIDs are both 0; only the authority tells S-1-0-0 from S-1-1-0.
inline constexpr DWORD SECURITY_NULL_RID = 0x00000000;
inline constexpr DWORD SECURITY_WORLD_RID = 0x00000000;
inline constexpr DWORD SECURITY_AUTHENTICATED_USER_RID = 0x0000000B;
inline constexpr DWORD SECURITY_LOCAL_SYSTEM_RID = 0x00000012;
inline constexpr DWORD SECURITY_BUILTIN_DOMAIN_RID = 0x00000020;
// 544 in decimal, used below the built-in domain (32): S-1-5-32-544.
inline constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 0x00000220;
inline constexpr DWORD DOMAIN_ALIAS_RID_USERS = 0x00000221;

// Sid is a pointer, so copying this structure does not copy the SID; the memory it points at must
// outlive every copy.
struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};

// Access-control lists and their entries.
struct ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  // Bytes of the whole list, header and entries included; being a WORD, it caps an ACL at 65535
  // bytes.
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
};
using PACL = ACL*;

inline constexpr DWORD ACL_REVISION = 2;
inline constexpr DWORD ACL_REVISION_DS = 4;

struct ACE_HEADER {
  BYTE AceType;
  BYTE AceFlags;
  // Size of the whole entry including its SID. Entries differ in length, so a walk over an ACL
  // advances by this value and not by sizeof.
  WORD AceSize;
};
using PACE_HEADER = ACE_HEADER*;

inline constexpr DWORD ACCESS_ALLOWED_ACE_TYPE = 0x0;
inline constexpr DWORD ACCESS_DENIED_ACE_TYPE = 0x1;

inline constexpr DWORD OBJECT_INHERIT_ACE = 0x1;
inline constexpr DWORD CONTAINER_INHERIT_ACE = 0x2;
inline constexpr DWORD NO_PROPAGATE_INHERIT_ACE = 0x4;
// The entry is only passed on to children and takes no part in access checks on the object that
// carries it.
inline constexpr DWORD INHERIT_ONLY_ACE = 0x8;
inline constexpr DWORD INHERITED_ACE = 0x10;
inline constexpr DWORD VALID_INHERIT_FLAGS = 0x1F;

struct ACCESS_ALLOWED_ACE {
  ACE_HEADER Header;
  ACCESS_MASK Mask;
  // First four bytes of the SID, which runs on past the structure: take the address of this field,
  // not its value. An entry needs sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + SID length, so 12 -
  // 4 + 16 = 24 bytes for a 16-byte SID.
  DWORD SidStart;
};
using PACCESS_ALLOWED_ACE = ACCESS_ALLOWED_ACE*;

struct ACCESS_DENIED_ACE {
  ACE_HEADER Header;
  ACCESS_MASK Mask;
  DWORD SidStart;
};
using PACCESS_DENIED_ACE = ACCESS_DENIED_ACE*;

// Security descriptors: the absolute form callers build, and the self-relative form (offsets
// instead of pointers) that the stand-in hands out.
using SECURITY_DESCRIPTOR_CONTROL = WORD;
using PSECURITY_DESCRIPTOR = void*;

inline constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
inline constexpr DWORD SE_OWNER_DEFAULTED = 0x0001;
inline constexpr DWORD SE_GROUP_DEFAULTED = 0x0002;
// Without this bit the Dacl field is ignored. With it, a null DACL grants everyone full access,
// whereas an empty one grants nothing.
inline constexpr DWORD SE_DACL_PRESENT = 0x0004;
inline constexpr DWORD SE_DACL_DEFAULTED = 0x0008;
inline constexpr DWORD SE_SACL_PRESENT = 0x0010;
inline constexpr DWORD SE_SACL_DEFAULTED = 0x0020;
inline constexpr DWORD SE_DACL_AUTO_INHERITED = 0x0400;
inline constexpr DWORD SE_DACL_PROTECTED = 0x1000;
// Tells the two descriptor layouts apart. Both begin with the same four bytes, so Control can be
// read before the layout is known.
inline constexpr DWORD SE_SELF_RELATIVE = 0x8000;

struct SECURITY_DESCRIPTOR {
  BYTE Revision;
  BYTE Sbz1;
  SECURITY_DESCRIPTOR_CONTROL Control;
  PSID Owner;
  PSID Group;
  PACL Sacl;
  PACL Dacl;
};

struct SECURITY_DESCRIPTOR_RELATIVE {
  BYTE Revision;
  BYTE Sbz1;
  SECURITY_DESCRIPTOR_CONTROL Control;
  // Offsets count from the start of the descriptor, and 0 means the part is absent. The block can
  // therefore be copied or stored as it is.
  DWORD Owner;
  DWORD Group;
  DWORD Sacl;
  DWORD Dacl;
};

// Size of the absolute form, 40 bytes; a self-relative header takes only 20.
#define SECURITY_DESCRIPTOR_MIN_LENGTH (sizeof(SECURITY_DESCRIPTOR))

using SECURITY_INFORMATION = DWORD;
inline constexpr DWORD OWNER_SECURITY_INFORMATION = 0x00000001;
inline constexpr DWORD GROUP_SECURITY_INFORMATION = 0x00000002;
inline constexpr DWORD DACL_SECURITY_INFORMATION = 0x00000004;
inline constexpr DWORD SACL_SECURITY_INFORMATION = 0x00000008;
inline constexpr DWORD UNPROTECTED_SACL_SECURITY_INFORMATION = 0x10000000;
inline constexpr DWORD UNPROTECTED_DACL_SECURITY_INFORMATION = 0x20000000;
inline constexpr DWORD PROTECTED_SACL_SECURITY_INFORMATION = 0x40000000;
// Modifies a DACL change by blocking inheritance from the parent; the UNPROTECTED counterpart lets
// it in again.
inline constexpr DWORD PROTECTED_DACL_SECURITY_INFORMATION = 0x80000000;

// Tokens and privileges.
inline constexpr DWORD TOKEN_ASSIGN_PRIMARY = 0x0001;
inline constexpr DWORD TOKEN_DUPLICATE = 0x0002;
inline constexpr DWORD TOKEN_IMPERSONATE = 0x0004;
inline constexpr DWORD TOKEN_QUERY = 0x0008;
inline constexpr DWORD TOKEN_QUERY_SOURCE = 0x0010;
inline constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020;
inline constexpr DWORD TOKEN_ADJUST_GROUPS = 0x0040;
inline constexpr DWORD TOKEN_ADJUST_DEFAULT = 0x0080;
inline constexpr DWORD TOKEN_ADJUST_SESSIONID = 0x0100;
inline constexpr DWORD TOKEN_READ = (STANDARD_RIGHTS_READ | TOKEN_QUERY);
inline constexpr DWORD TOKEN_ALL_ACCESS = (STANDARD_RIGHTS_REQUIRED | 0x01FF);

enum TOKEN_INFORMATION_CLASS {
  TokenUser = 1,
};

struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};
using PTOKEN_USER = TOKEN_USER*;

// Two 32-bit halves keep the alignment at 4, which is why LUID_AND_ATTRIBUTES is 12 bytes and not
// 16.
struct LUID {
  DWORD LowPart;
  LONG HighPart;
};
using PLUID = LUID*;

struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
};

#define ANYSIZE_ARRAY 1
// Privileges is a trailing array declared with one element. A buffer for n entries needs 4 + 12 *
// n bytes, so 28 for two.
struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[ANYSIZE_ARRAY];
};
using PTOKEN_PRIVILEGES = TOKEN_PRIVILEGES*;

inline constexpr DWORD SE_PRIVILEGE_ENABLED_BY_DEFAULT = 0x00000001;
inline constexpr DWORD SE_PRIVILEGE_ENABLED = 0x00000002;
inline constexpr DWORD SE_PRIVILEGE_REMOVED = 0x00000004;

// A UTF-16 literal: an L"" string would not match where wchar_t is 32 bits wide.
inline constexpr const WCHAR* SE_TAKE_OWNERSHIP_NAME = u"SeTakeOwnershipPrivilege";

static_assert(sizeof(SID) == 12 && sizeof(ACL) == 8 && sizeof(ACE_HEADER) == 4);
static_assert(sizeof(ACCESS_ALLOWED_ACE) == 12 && sizeof(ACCESS_DENIED_ACE) == 12);
// These sizes hold only with 8-byte pointers: 4 bytes of header, 4 of padding and four pointers
// make 40, so a 32-bit build stops here.
static_assert(sizeof(SECURITY_DESCRIPTOR) == 40 && sizeof(SECURITY_DESCRIPTOR_RELATIVE) == 20);
static_assert(sizeof(SID_AND_ATTRIBUTES) == 16 && sizeof(TOKEN_USER) == 16);
static_assert(sizeof(LUID) == 8 && sizeof(LUID_AND_ATTRIBUTES) == 12 && sizeof(TOKEN_PRIVILEGES) == 16);
