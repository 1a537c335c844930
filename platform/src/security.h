// Internal helpers shared by the SID, ACL, token and file-security calls.
#pragma once

#include <win32/winnt.h>

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace win32::detail {

using Bytes = std::vector<BYTE>;

inline constexpr std::string_view kEveryone = "S-1-1-0";
inline constexpr std::string_view kLocalSystem = "S-1-5-18";
inline constexpr std::string_view kAdministrators = "S-1-5-32-544";
inline constexpr std::string_view kUsers = "S-1-5-32-545";

bool ValidSid(const void* sid);
size_t SidLength(const void* sid);  // of a valid SID
std::string SidString(const void* sid);  // of a valid SID
// The binary SID of a well-formed "S-1-..." text; empty when it is not one.
Bytes SidFromString(std::string_view text);

// The uid an owner SID names (LocalSystem is root, S-1-22-1-<uid>); false for any other SID.
bool UidFromSid(const void* sid, uid_t& uid);

bool ValidAcl(const ACL* acl);
// The ACE at a byte offset inside a valid ACL; the SID follows its mask.
inline const ACE_HEADER* AceAt(const ACL* acl, size_t offset) {
  return reinterpret_cast<const ACE_HEADER*>(reinterpret_cast<const BYTE*>(acl) + offset);
}
inline const void* AceSid(const ACE_HEADER* ace) { return reinterpret_cast<const BYTE*>(ace) + 8; }
inline ACCESS_MASK AceMask(const ACE_HEADER* ace) {
  return reinterpret_cast<const ACCESS_ALLOWED_ACE*>(ace)->Mask;
}
template <typename F>
void ForEachAce(const ACL* acl, F&& f) {
  size_t offset = sizeof(ACL);
  for (WORD i = 0; i < acl->AceCount; ++i) {
    const ACE_HEADER* ace = AceAt(acl, offset);
    f(ace);
    offset += ace->AceSize;
  }
}

// A security descriptor given by a caller, in absolute or self-relative form.
struct Descriptor {
  const void* owner = nullptr;
  bool daclPresent = false;
  const ACL* dacl = nullptr;
  bool daclProtected = false;
};
// False with the last error set when the descriptor or its parts are malformed.
bool ParseDescriptor(const void* sd, Descriptor& out);

// Applies a DACL (null: everyone full access) to an open file as mode bits and keeps the DACL
// with the file. Returns a Win32 code.
DWORD ApplyDacl(int fd, const ACL* dacl, bool daclProtected);
// Makes the SID's account the owner of an open file, keeping its DACL. Returns a Win32 code.
DWORD ApplyOwner(int fd, const void* owner);

}  // namespace win32::detail
