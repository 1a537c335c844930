/*
 * Sets who may access a file, either by opening an existing path to everyone or by creating a file
 * whose access list names only the process user. Both build an access list, wrap it in a security
 * descriptor and pass it to Windows, which reads it through pointers, so the buffers must outlive
 * those calls. Most failures go through ThrowLastError, which reads the thread's last error. Steps
 * that hold their own error code therefore store it with SetLastError first.
 */
#include <mvkfl/os/error.h>
#include <mvkfl/os/storage.h>
#include <mvkfl/string/string.h>
#include <mvkfl/util/exception.h>

#include <win32/windows.h>

#include <memory>
#include <vector>

namespace mvkfl::os::storage {

namespace {

constexpr const char* kSource = "src/os/win/storage";
constexpr DWORD kAllAccess = 0xFFFFFFFF;
constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;
// Room for a SECURITY_DESCRIPTOR in 64-bit Windows: 4 bytes of header, 4 of padding and four
// 8-byte pointers.
constexpr SIZE_T kDescriptorSize = 40;

struct LocalDeleter {
  void operator()(void* memory) const { LocalFree(memory); }
};
// A SID from AllocateAndInitializeSid has to go back through FreeSid, not LocalFree.
struct SidDeleter {
  void operator()(void* sid) const { FreeSid(sid); }
};
// Checks both null and INVALID_HANDLE_VALUE, because CreateFileW reports failure with the latter
// while an unopened token stays null.
struct HandleCloser {
  HANDLE handle = nullptr;
  ~HandleCloser() {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

// The process user's SID, copied out of the token's TokenUser record.
std::vector<DWORD> ProcessUserRecord() {
  HandleCloser token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_READ, &token.handle)) detail::ThrowLastError("OpenProcessToken");
  DWORD size = 0;
  if (!GetTokenInformation(token.handle, TokenUser, nullptr, 0, &size) && GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    detail::ThrowLastError("GetTokenInformation");
  // Rounds up to whole DWORDs and adds a spare one: 44 bytes give 11 + 1 = 12. DWORD elements keep
  // the record aligned.
  std::vector<DWORD> record((size + sizeof(DWORD) - 1) / sizeof(DWORD) + 1);
  if (!GetTokenInformation(token.handle, TokenUser, record.data(), size, &size))
    detail::ThrowLastError("GetTokenInformation");
  // The whole record is returned because its SID pointer leads into this same storage. Returning
  // the vector by move keeps the storage in place, whereas a copy would still point into the old
  // one.
  return record;
}

// Creates or opens the file without following a link; a link is refused.
HANDLE OpenRestricted(const std::u16string& path, SECURITY_ATTRIBUTES& attributes, DWORD disposition) {
  // The share mode of 0 keeps others from opening the file while this handle is open.
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, disposition,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) detail::ThrowLastError("CreateFileW");
  BY_HANDLE_FILE_INFORMATION info{};
  const bool examined = GetFileInformationByHandle(handle, &info) != FALSE;
  if (!examined || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // The error code is saved before CloseHandle, which may overwrite it. A link has no error of
    // its own, so it is given ERROR_CANT_ACCESS_FILE.
    const DWORD code = examined ? ERROR_CANT_ACCESS_FILE : GetLastError();
    CloseHandle(handle);
    SetLastError(code);
    detail::ThrowLastError("CreateFileW");
  }
  return handle;
}

bool OwnedBy(HANDLE file, PSID user) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD code =
      GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &descriptor);
  // The owner SID lies inside this descriptor, so it may be freed only after EqualSid has run.
  const std::unique_ptr<void, LocalDeleter> held(descriptor);
  if (code != ERROR_SUCCESS) {
    // GetSecurityInfo returns its error instead of setting the last error, so it is stored where
    // ThrowLastError looks.
    SetLastError(code);
    detail::ThrowLastError("CreateFileW");
  }
  return owner != nullptr && EqualSid(owner, user);
}

}  // namespace

namespace detail {

// Must be called right after the failing function, since another Windows call in between could
// replace the code.
void ThrowLastError(const std::string& api) {
  const DWORD code = GetLastError();
  throw util::Exception(string::Format("'%s' failed with error code: %08x", api, code), kSource, 104);
}

}  // namespace detail

// Replaces the access list of the path with one that grants everyone all rights. An empty path
// does nothing.
void AllowAllAccess(const std::string& path) {
  if (path.empty()) return;
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyoneSid = nullptr;
  if (!AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyoneSid))
    detail::ThrowLastError("AllocateAndInitializeSid");
  const std::unique_ptr<void, SidDeleter> everyone(everyoneSid);

  EXPLICIT_ACCESS_W entry{};
  entry.grfAccessPermissions = kAllAccess;
  entry.grfAccessMode = GRANT_ACCESS;
  entry.grfInheritance = NO_INHERITANCE;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  // With TRUSTEE_IS_SID this field carries a SID pointer in spite of its string type.
  entry.Trustee.ptstrName = static_cast<LPWSTR>(everyone.get());
  PACL newAcl = nullptr;
  // The null third argument means no existing list is merged in, so the new list holds this one
  // entry.
  const DWORD status = SetEntriesInAclW(1, &entry, nullptr, &newAcl);
  if (status != ERROR_SUCCESS) throw util::Exception("Failed to set entries in ACL: " + GetErrMsg(status), kSource, 62);
  const std::unique_ptr<void, LocalDeleter> acl(newAcl);

  const std::unique_ptr<void, LocalDeleter> descriptor(LocalAlloc(LMEM_ZEROINIT, kDescriptorSize));
  if (!descriptor) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    detail::ThrowLastError("InitializeSecurityDescriptor");
  }
  InitializeSecurityDescriptor(descriptor.get(), SECURITY_DESCRIPTOR_REVISION);
  // The descriptor stores only the pointer to the list, so acl has to live until SetFileSecurityW
  // has returned.
  if (!SetSecurityDescriptorDacl(descriptor.get(), TRUE, newAcl, FALSE)) detail::ThrowLastError("SetSecurityDescriptorDacl");
  if (!SetFileSecurityW(string::Utf8ToUtf16(path).c_str(), DACL_SECURITY_INFORMATION, descriptor.get()))
    detail::ThrowLastError("SetFileSecurityW");
}

void CreateRestrictedFile(const std::string& path) {
  const std::u16string widePath = string::Utf8ToUtf16(path);
  // Keep this record for the whole function, because user points into it.
  const std::vector<DWORD> record = ProcessUserRecord();
  PSID user = reinterpret_cast<const TOKEN_USER*>(record.data())->User.Sid;

  // Besides the SID, the list needs an 8-byte ACL header and 8 bytes of entry header and mask, so
  // 24 leaves 8 to spare. A 28-byte SID gives 52 bytes, or 13 DWORDs.
  const DWORD aclSize = GetLengthSid(user) + 24;
  std::vector<DWORD> aclBuffer((aclSize + sizeof(DWORD) - 1) / sizeof(DWORD));
  auto* acl = reinterpret_cast<PACL>(aclBuffer.data());
  if (!InitializeAcl(acl, aclSize, ACL_REVISION)) detail::ThrowLastError("InitializeAcl");
  if (!AddAccessAllowedAce(acl, ACL_REVISION, kReadWrite, user)) detail::ThrowLastError("AddAccessAllowedAce");

  SECURITY_DESCRIPTOR descriptor{};
  if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION))
    detail::ThrowLastError("InitializeSecurityDescriptor");
  if (!SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE)) detail::ThrowLastError("SetSecurityDescriptorDacl");
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), &descriptor, FALSE};

  // A link at the path is opened as itself, never its target, and then refused: a planted link
  // must not redirect the truncation or the restriction to another file. The restriction goes to
  // the handle, so the file checked is the file restricted.
  HandleCloser file;
  file.handle = OpenRestricted(widePath, attributes, CREATE_ALWAYS);
  if (!OwnedBy(file.handle, user)) {
    // Another user made the file and would keep reading what is written to it: replace it.
    CloseHandle(file.handle);
    // Cleared so that the destructor doesn't close the handle again if the deletion throws. The
    // close has to come before the deletion, since the file was opened without sharing.
    file.handle = nullptr;
    if (!DeleteFileW(widePath.c_str())) detail::ThrowLastError("CreateFileW");
    // CREATE_NEW fails if something has appeared at the path since the deletion, so a file made by
    // someone else in between is not taken over.
    file.handle = OpenRestricted(widePath, attributes, CREATE_NEW);
  }
  // A file that existed keeps its old protection through CREATE_ALWAYS; restrict it now.
  if (const DWORD code = SetSecurityInfo(file.handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                         acl, nullptr);
      code != ERROR_SUCCESS) {
    SetLastError(code);
    detail::ThrowLastError("SetSecurityInfo");
  }
}

}  // namespace mvkfl::os::storage
