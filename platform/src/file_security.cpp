// File DACLs and owners over mode bits, ownership and an extended attribute that keeps the
// exact DACL.
#include <win32/aclapi.h>
#include <win32/errors.h>
#include <win32/pathmap.h>
#include <win32/securitybaseapi.h>
#include <win32/state.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "file_info.h"
#include "security.h"

namespace win32::detail {
namespace {

// user.* is refused on sockets; trusted.* (root only) takes them.
constexpr const char* kRecordNames[] = {"user.mvkplatform.dacl", "trusted.mvkplatform.dacl"};
// Leads each stored record; ReadRecord passes over a value that starts otherwise.
constexpr char kMagic[4] = {'M', 'V', 'K', 'D'};

// What was applied, so the DACL is given back only while the file still shows it.
struct Record {
  WORD control = 0;
  // Owner, group and permission bits of the file as the DACL was applied; ReadRecord compares them
  // with the file's present state.
  uint32_t uid = 0, gid = 0, mode = 0;
  Bytes acl;
};
// Magic, control, two bytes left zero, then uid, gid and mode: 20 bytes, after which the ACL runs
// to the end of the value. Encode and ReadRecord both use these offsets, so a change to one needs
// the other, and records already on disk keep the old layout.
constexpr size_t kRecordHeader = 4 + 2 + 2 + 12;

Bytes Encode(const Record& r) {
  Bytes out(kRecordHeader);
  std::memcpy(out.data(), kMagic, 4);
  std::memcpy(out.data() + 4, &r.control, 2);
  std::memcpy(out.data() + 8, &r.uid, 4);
  std::memcpy(out.data() + 12, &r.gid, 4);
  std::memcpy(out.data() + 16, &r.mode, 4);
  out.insert(out.end(), r.acl.begin(), r.acl.end());
  return out;
}

// Tries both names and takes the first record that passes the checks. On false, r may hold parts
// of a rejected record and must not be used.
bool ReadRecord(int fd, const struct stat& st, Record& r) {
  const std::string path = ProcFd(fd);
  for (const char* name : kRecordNames) {
    // An ACL gives its size in 16 bits, so this buffer holds the largest possible record. A longer
    // value makes getxattr fail, which counts as no record.
    BYTE buffer[kRecordHeader + 0x10000];
    const ssize_t n = ::getxattr(path.c_str(), name, buffer, sizeof(buffer));
    // The cast keeps the comparison signed: a failed read gives -1, which must count as too short
    // and not turn into a huge unsigned number. It also keeps memcmp off a buffer that was not
    // filled.
    if (n < static_cast<ssize_t>(kRecordHeader + sizeof(ACL)) || std::memcmp(buffer, kMagic, 4) != 0) continue;
    std::memcpy(&r.control, buffer + 4, 2);
    std::memcpy(&r.uid, buffer + 8, 4);
    std::memcpy(&r.gid, buffer + 12, 4);
    std::memcpy(&r.mode, buffer + 16, 4);
    r.acl.assign(buffer + kRecordHeader, buffer + n);
    const auto* acl = reinterpret_cast<const ACL*>(r.acl.data());
    if (acl->AclSize != r.acl.size() || !ValidAcl(acl)) continue;
    // A chmod or chown made elsewhere outdates the record: stored with mode 0640 and found at
    // 0600, it is skipped, and Describe builds a DACL from the bits instead.
    if (r.uid != st.st_uid || r.gid != st.st_gid || r.mode != (st.st_mode & 07777)) continue;
    return true;
  }
  return false;
}

// A null r removes the record under both names. Failure is not reported: if neither name takes the
// value, the mode bits still hold and Describe derives the DACL from them.
void WriteRecord(int fd, const Record* r) {
  const std::string path = ProcFd(fd);
  const Bytes value = r != nullptr ? Encode(*r) : Bytes{};
  bool written = false;
  for (const char* name : kRecordNames) {
    if (r != nullptr && !written && ::setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0)
      written = true;
    else
      ::removexattr(path.c_str(), name);  // no stale record in the other namespace
  }
}

// Having one bit of a mask is enough for Granted, so an entry with just FILE_APPEND_DATA already
// yields the write bit.
constexpr ACCESS_MASK kRead = GENERIC_READ | GENERIC_ALL | FILE_READ_DATA;
constexpr ACCESS_MASK kWrite = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA;
constexpr ACCESS_MASK kExecute = GENERIC_EXECUTE | GENERIC_ALL | FILE_EXECUTE;
constexpr ACCESS_MASK kDelete = DELETE | GENERIC_ALL;

// Whether a token holding these SIDs gets the right: the first entry that names one of them
// and covers the right decides, as Windows evaluates a DACL.
bool Granted(const ACL* acl, const std::vector<std::string>& sids, ACCESS_MASK right) {
  // Without a matching entry the right is refused. Order matters: a deny for Everyone ahead of an
  // allow for the user refuses, the other way round grants.
  bool decided = false, granted = false;
  ForEachAce(acl, [&](const ACE_HEADER* ace) {
    // Inherit-only entries speak for children, not for this object. The return ends just this
    // entry's turn; once decided, later entries fall through here.
    if (decided || (ace->AceFlags & INHERIT_ONLY_ACE) || (AceMask(ace) & right) == 0) return;
    if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE && ace->AceType != ACCESS_DENIED_ACE_TYPE) return;
    const std::string sid = SidString(AceSid(ace));
    for (const auto& s : sids)
      if (s == sid) {
        decided = true;
        granted = ace->AceType == ACCESS_ALLOWED_ACE_TYPE;
        return;
      }
  });
  return granted;
}

// Full control stands for every right, but a file is run only where running it was granted by
// name: a data file given full control gets no execute bit. A folder's execute bit is its
// traversal, which full control grants.
constexpr ACCESS_MASK kExecuteByName = GENERIC_EXECUTE | FILE_EXECUTE;

// Gives one rwx digit. An allow entry with GENERIC_ALL makes 7 for a folder but 6 for a file.
mode_t Bits(const ACL* acl, const std::vector<std::string>& sids, bool directory) {
  return (Granted(acl, sids, kRead) ? 4 : 0) | (Granted(acl, sids, kWrite) ? 2 : 0) |
         (Granted(acl, sids, directory ? kExecute : kExecuteByName) ? 1 : 0);
}

// Owner bits: the owner's account with every group it belongs to here; group bits: root's
// group stands for Administrators, any other group for plain users; others: Users.
mode_t ModeFromDacl(const ACL* acl, uid_t uid, gid_t gid, bool directory) {
  // The system consults a single class of mode bits, and an owner does not fall back to the group
  // or other bits. What Everyone and Users are granted must therefore be counted into the owner
  // and group digits too.
  std::vector<std::string> owner = {user_sid_string(uid), std::string(kEveryone), std::string(kUsers)};
  if (uid == 0) owner.emplace_back(kAdministrators);
  std::vector<std::string> group = {group_sid_string(gid), std::string(kEveryone), std::string(kUsers)};
  if (gid == 0) group.emplace_back(kAdministrators);
  const std::vector<std::string> others = {std::string(kEveryone), std::string(kUsers)};
  // Digits 6, 4 and 4 combine to 0644. If Users may write but not delete, the others digit has its
  // write bit and the sticky bit is added, which DaclFromMode reads back as write without DELETE.
  mode_t mode = (Bits(acl, owner, directory) << 6) | (Bits(acl, group, directory) << 3) | Bits(acl, others, directory);
  // Writers who may not delete: the sticky bit.
  if (((mode & 020) && !Granted(acl, group, kDelete)) || ((mode & 02) && !Granted(acl, others, kDelete)))
    mode |= S_ISVTX;
  return mode;
}

// Appends an allow entry: 4 bytes of header, 4 of mask, then the SID, so a 12-byte SID makes a
// 20-byte entry. acl must already begin with an ACL header; its pointer is taken after the resize,
// which may move the bytes.
void AddAce(Bytes& acl, std::string_view sid, ACCESS_MASK mask) {
  const Bytes s = SidFromString(sid);
  const size_t at = acl.size();
  acl.resize(at + 8 + s.size());
  ACE_HEADER header{ACCESS_ALLOWED_ACE_TYPE, 0, static_cast<WORD>(8 + s.size())};
  std::memcpy(acl.data() + at, &header, 4);
  std::memcpy(acl.data() + at + 4, &mask, 4);
  std::memcpy(acl.data() + at + 8, s.data(), s.size());
  auto* h = reinterpret_cast<ACL*>(acl.data());
  h->AclSize = static_cast<WORD>(acl.size());
  ++h->AceCount;
}

// The four-entry DACL that mode bits stand for, for files that carry no record.
Bytes DaclFromMode(mode_t mode, uid_t uid) {
  // Starts with an empty list; AddAce keeps its size and count up to date.
  Bytes acl(sizeof(ACL));
  acl[0] = ACL_REVISION;
  const bool sticky = (mode & S_ISVTX) != 0;
  // With mode 01777 the owner gets DELETE along with write, while Administrators and Users get
  // write without it. Mode 0755 gives Users read and execute.
  auto mask = [&](mode_t bits, bool owner) {
    ACCESS_MASK m = 0;
    if (bits & 4) m |= GENERIC_READ;
    if (bits & 2) m |= GENERIC_WRITE | (owner || !sticky ? DELETE : 0);
    if (bits & 1) m |= GENERIC_EXECUTE;
    return m;
  };
  AddAce(acl, kLocalSystem, GENERIC_ALL);
  AddAce(acl, user_sid_string(uid), mask((mode >> 6) & 7, true));
  AddAce(acl, kAdministrators, mask((mode >> 3) & 7, false));
  AddAce(acl, kUsers, mask(mode & 7, false));
  return acl;
}

DWORD Fstat(int fd, struct stat& st) {
  return ::fstat(fd, &st) == 0 ? ERROR_SUCCESS : errno_to_win32(errno);
}

}  // namespace

// Expects a DACL already validated, or null. The group is settled first and the file read again,
// because the gid decides both the mode and the record; the record comes last, after the mode it
// describes has been set.
DWORD ApplyDacl(int fd, const ACL* dacl, bool daclProtected) {
  struct stat st;
  if (DWORD code = Fstat(fd, st)) return code;
  // Root's group is the Administrators' group; where the file may not join it, its group
  // gets no more than Users do.
  if (st.st_gid != 0 && ::fchownat(fd, "", static_cast<uid_t>(-1), 0, AT_EMPTY_PATH) == 0)
    if (DWORD code = Fstat(fd, st)) return code;
  const mode_t mode = dacl != nullptr ? ModeFromDacl(dacl, st.st_uid, st.st_gid, S_ISDIR(st.st_mode))
                                   : S_ISDIR(st.st_mode) ? 0777 : 0666;  // no list: everyone, but nothing runs
  if (::chmod(ProcFd(fd).c_str(), mode) != 0) return errno_to_win32(errno);
  // A null DACL has no bytes to record, and an old record must go. A later read reports the list
  // built from the mode bits, not a null one.
  if (dacl == nullptr) {
    WriteRecord(fd, nullptr);
    return ERROR_SUCCESS;
  }
  Record r;
  r.control = daclProtected ? SE_DACL_PROTECTED : 0;
  r.uid = st.st_uid;
  r.gid = st.st_gid;
  r.mode = mode;
  r.acl.assign(reinterpret_cast<const BYTE*>(dacl), reinterpret_cast<const BYTE*>(dacl) + dacl->AclSize);
  WriteRecord(fd, &r);
  return ERROR_SUCCESS;
}

DWORD ApplyOwner(int fd, const void* owner) {
  uid_t uid;
  if (!UidFromSid(owner, uid)) return ERROR_INVALID_OWNER;
  struct stat st;
  if (DWORD code = Fstat(fd, st)) return code;
  if (st.st_uid == uid) return ERROR_SUCCESS;
  Record r;
  // Must come before the ownership change: afterwards the file's uid differs from the recorded one
  // and ReadRecord would reject the record.
  const bool recorded = ReadRecord(fd, st, r);
  if (::fchownat(fd, "", uid, static_cast<gid_t>(-1), AT_EMPTY_PATH) != 0) {
    // Taking a file for oneself needs the privilege; giving it to another is refused outright.
    if (errno == EPERM) return uid == ::geteuid() ? ERROR_ACCESS_DENIED : ERROR_INVALID_OWNER;
    return errno_to_win32(errno);
  }
  // The DACL stays; what it grants the new owner becomes the owner bits.
  if (recorded) return ApplyDacl(fd, reinterpret_cast<const ACL*>(r.acl.data()), r.control & SE_DACL_PROTECTED);
  // With no recorded DACL there is nothing to reapply; Describe builds the list from the mode bits
  // and the new uid.
  return ERROR_SUCCESS;
}

namespace {

// follow: reading a descriptor follows links as Windows does; changing one acts on the object
// that holds the last name itself, so a link planted there (or swapped in meanwhile) is refused
// instead of redirecting the change to its target.
DWORD OpenObject(LPCWSTR name, UniqueFd& fd, bool follow) {
  std::string path;
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  if (!posix_path(name, path)) return GetLastError();
  // O_PATH needs no read permission on the object and does not start a device or wait on a FIFO.
  // Together with O_NOFOLLOW it opens a link itself instead of failing, so the S_ISLNK test below
  // does the refusing.
  fd = UniqueFd(::open(path.c_str(), O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
  if (!fd) return OpenErrorCode(errno, path);
  struct stat st;
  if (DWORD code = Fstat(fd.get(), st)) return code;
  return S_ISLNK(st.st_mode) ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

// Runs before the object is opened or changed, so an invalid DACL cannot leave a new owner behind.
// Group and SACL changes are refused; a null DACL is valid.
DWORD CheckSecurityArguments(SECURITY_INFORMATION info, const void* owner, bool setDacl, const ACL* dacl) {
  constexpr SECURITY_INFORMATION kServed = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                           PROTECTED_DACL_SECURITY_INFORMATION |
                                           UNPROTECTED_DACL_SECURITY_INFORMATION;
  if ((info & ~kServed) != 0) return ERROR_INVALID_PARAMETER;
  if ((info & OWNER_SECURITY_INFORMATION) && !ValidSid(owner)) return ERROR_INVALID_OWNER;
  if (setDacl && dacl != nullptr && !ValidAcl(dacl)) return ERROR_INVALID_ACL;
  return ERROR_SUCCESS;
}

// Owner first: ApplyDacl works out the owner bits from the file's current uid. If the DACL then
// fails, the new owner stays.
DWORD ApplySecurity(int fd, SECURITY_INFORMATION info, const void* owner, bool setDacl, const ACL* dacl) {
  if (info & OWNER_SECURITY_INFORMATION)
    if (DWORD code = ApplyOwner(fd, owner)) return code;
  if (setDacl) return ApplyDacl(fd, dacl, (info & PROTECTED_DACL_SECURITY_INFORMATION) != 0);
  return ERROR_SUCCESS;
}

DWORD SetSecurity(LPCWSTR name, SECURITY_INFORMATION info, const void* owner, bool setDacl, const ACL* dacl) {
  if (DWORD code = CheckSecurityArguments(info, owner, setDacl, dacl)) return code;
  UniqueFd fd;
  if (DWORD code = OpenObject(name, fd, false)) return code;
  return ApplySecurity(fd.get(), info, owner, setDacl, dacl);
}

// Declared here because the exported calls below use it ahead of its definition.
DWORD Describe(int fd, SECURITY_INFORMATION SecurityInfo, PSID* ppsidOwner, PSID* ppsidGroup, PACL* ppDacl,
               PACL* ppSacl, PSECURITY_DESCRIPTOR* ppSecurityDescriptor);

}  // namespace
}  // namespace win32::detail

using namespace win32::detail;

DWORD WINAPI SetNamedSecurityInfoW(LPWSTR pObjectName, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo,
                                   PSID psidOwner, PSID, PACL pDacl, PACL) {
  if (ObjectType != SE_FILE_OBJECT) return ERROR_INVALID_PARAMETER;
  // The flag travels apart from the pointer because null has two meanings: with the DACL bit set
  // it opens the file to everyone, without it the DACL is left alone.
  return SetSecurity(pObjectName, SecurityInfo, psidOwner, (SecurityInfo & DACL_SECURITY_INFORMATION) != 0, pDacl);
}

BOOL WINAPI SetFileSecurityW(LPCWSTR lpFileName, SECURITY_INFORMATION SecurityInformation,
                             PSECURITY_DESCRIPTOR pSecurityDescriptor) {
  Descriptor d;
  if (pSecurityDescriptor == nullptr) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return FALSE;
  }
  if (!ParseDescriptor(pSecurityDescriptor, d)) return FALSE;
  // SetSecurity looks at the information bits alone, so the descriptor's own protection flag is
  // carried over into them.
  if (d.daclProtected) SecurityInformation |= PROTECTED_DACL_SECURITY_INFORMATION;
  const DWORD code = SetSecurity(lpFileName, SecurityInformation, d.owner,
                                 (SecurityInformation & DACL_SECURITY_INFORMATION) != 0, d.dacl);
  SetLastError(code);
  return code == ERROR_SUCCESS;
}

DWORD WINAPI GetNamedSecurityInfoW(LPCWSTR pObjectName, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo,
                                   PSID* ppsidOwner, PSID* ppsidGroup, PACL* ppDacl, PACL* ppSacl,
                                   PSECURITY_DESCRIPTOR* ppSecurityDescriptor) {
  // The descriptor pointer is required: the other results point into its block, and it is what the
  // caller releases with LocalFree.
  if (ObjectType != SE_FILE_OBJECT || ppSecurityDescriptor == nullptr) return ERROR_INVALID_PARAMETER;
  UniqueFd fd;
  if (DWORD code = OpenObject(pObjectName, fd, true)) return code;
  return Describe(fd.get(), SecurityInfo, ppsidOwner, ppsidGroup, ppDacl, ppSacl, ppSecurityDescriptor);
}

DWORD WINAPI SetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo,
                             PSID psidOwner, PSID, PACL pDacl, PACL) {
  if (ObjectType != SE_FILE_OBJECT) return ERROR_INVALID_PARAMETER;
  const bool setDacl = (SecurityInfo & DACL_SECURITY_INFORMATION) != 0;
  if (DWORD code = CheckSecurityArguments(SecurityInfo, psidOwner, setDacl, pDacl)) return code;
  // Working on a duplicate keeps the file reachable even if another thread closes the handle
  // during the call.
  UniqueFd fd = DuplicateFileDescriptor(handle);
  if (!fd) return GetLastError();
  return ApplySecurity(fd.get(), SecurityInfo, psidOwner, setDacl, pDacl);
}

DWORD WINAPI GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo,
                             PSID* ppsidOwner, PSID* ppsidGroup, PACL* ppDacl, PACL* ppSacl,
                             PSECURITY_DESCRIPTOR* ppSecurityDescriptor) {
  if (ObjectType != SE_FILE_OBJECT || ppSecurityDescriptor == nullptr) return ERROR_INVALID_PARAMETER;
  UniqueFd fd = DuplicateFileDescriptor(handle);
  if (!fd) return GetLastError();
  return Describe(fd.get(), SecurityInfo, ppsidOwner, ppsidGroup, ppDacl, ppSacl, ppSecurityDescriptor);
}

namespace win32::detail {
namespace {

DWORD Describe(int fd, SECURITY_INFORMATION SecurityInfo, PSID* ppsidOwner, PSID* ppsidGroup, PACL* ppDacl,
               PACL* ppSacl, PSECURITY_DESCRIPTOR* ppSecurityDescriptor) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return win32::errno_to_win32(errno);

  Bytes owner, group, dacl;
  WORD control = SE_SELF_RELATIVE;
  if (SecurityInfo & OWNER_SECURITY_INFORMATION) owner = SidFromString(win32::user_sid_string(st.st_uid));
  if (SecurityInfo & GROUP_SECURITY_INFORMATION) group = SidFromString(win32::group_sid_string(st.st_gid));
  if (SecurityInfo & DACL_SECURITY_INFORMATION) {
    Record r;
    if (ReadRecord(fd, st, r)) {
      dacl = std::move(r.acl);
      control |= r.control & SE_DACL_PROTECTED;
    } else {
      dacl = DaclFromMode(st.st_mode & 07777, st.st_uid);
    }
    control |= SE_DACL_PRESENT;
  }
  // Everything goes into one block, so a single LocalFree releases the descriptor and its parts.
  const size_t size = sizeof(SECURITY_DESCRIPTOR_RELATIVE) + owner.size() + group.size() + dacl.size();
  // Zeroed memory matters: a part that was not requested keeps offset 0, which marks it as absent.
  auto* block = static_cast<BYTE*>(LocalAlloc(LPTR, size));
  if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  auto* sd = reinterpret_cast<SECURITY_DESCRIPTOR_RELATIVE*>(block);
  sd->Revision = SECURITY_DESCRIPTOR_REVISION;
  sd->Control = control;
  size_t at = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
  // Copies a part to the next free place and returns its address, or null for an empty part. After
  // a 20-byte header, a 16-byte owner lies at 20 and a DACL without a group at 36.
  auto place = [&](const Bytes& part, DWORD& offset) -> void* {
    if (part.empty()) return nullptr;
    std::memcpy(block + at, part.data(), part.size());
    offset = static_cast<DWORD>(at);
    at += part.size();
    return block + offset;
  };
  void* o = place(owner, sd->Owner);
  void* g = place(group, sd->Group);
  void* a = place(dacl, sd->Dacl);
  if (ppsidOwner != nullptr) *ppsidOwner = o;
  if (ppsidGroup != nullptr) *ppsidGroup = g;
  if (ppDacl != nullptr) *ppDacl = static_cast<PACL>(a);
  if (ppSacl != nullptr) *ppSacl = nullptr;
  *ppSecurityDescriptor = block;
  return ERROR_SUCCESS;
}

}  // namespace
}  // namespace win32::detail
