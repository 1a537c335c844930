/*
 * Converts SIDs between binary and "S-1-..." text, and implements the Win32 calls that create,
 * check, copy and compare them. The helpers in win32::detail do the format work, and SidLength and
 * SidString rely on ValidSid having passed, so the exported calls check first. New SIDs and
 * strings handed to callers come from LocalAlloc and belong to the caller.
 */
#include <win32/errors.h>
#include <win32/sddl.h>
#include <win32/securitybaseapi.h>

#include <charconv>
#include <cstring>

#include "security.h"

namespace win32::detail {

// Looks only at the revision and the count; it cannot tell whether the memory behind the pointer
// is as long as the count implies.
bool ValidSid(const void* sid) {
  if (sid == nullptr) return false;
  const auto* s = static_cast<const SID*>(sid);
  return s->Revision == SID_REVISION && s->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES;
}

// The fixed part is 8 bytes: revision, count and a 6-byte authority. S-1-5-32-544 has two
// sub-authorities and so takes 16.
size_t SidLength(const void* sid) { return 8 + 4 * static_cast<const SID*>(sid)->SubAuthorityCount; }

std::string SidString(const void* sid) {
  const auto* s = static_cast<const SID*>(sid);
  const BYTE* a = s->IdentifierAuthority.Value;
  std::string text = "S-1-";
  // The authority is stored high byte first. If the top two bytes are zero it fits 32 bits and is
  // written in decimal, otherwise as 0x and twelve hex digits.
  if (a[0] == 0 && a[1] == 0) {
    text += std::to_string((uint32_t(a[2]) << 24) | (uint32_t(a[3]) << 16) | (uint32_t(a[4]) << 8) | a[5]);
  } else {
    static const char kHex[] = "0123456789ABCDEF";
    text += "0x";
    for (int i = 0; i < 6; ++i) {
      text += kHex[a[i] >> 4];
      text += kHex[a[i] & 15];
    }
  }
  // Copied out because the caller's SID need not be aligned for DWORD reads.
  DWORD sub[SID_MAX_SUB_AUTHORITIES];
  std::memcpy(sub, reinterpret_cast<const BYTE*>(sid) + 8, 4 * s->SubAuthorityCount);
  for (BYTE i = 0; i < s->SubAuthorityCount; ++i) text += "-" + std::to_string(sub[i]);
  return text;
}

Bytes SidFromString(std::string_view text) {
  if (text.substr(0, 4) != "S-1-") return {};
  text.remove_prefix(4);
  std::vector<uint64_t> parts;
  while (true) {
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // An empty part fails here, as in "S-1--5" or after a trailing '-', and so does a number that
    // overflows 64 bits.
    if (ec != std::errc() || end == text.data()) return {};
    parts.push_back(value);
    text.remove_prefix(end - text.data());
    if (text.empty()) break;
    if (text[0] != '-') return {};
    text.remove_prefix(1);
  }
  // parts[0] is the authority, limited to 48 bits; the rest are sub-authorities, hence the extra
  // one in the limit.
  if (parts.size() > 1 + SID_MAX_SUB_AUTHORITIES || parts[0] > 0xFFFFFFFFFFFFull) return {};
  Bytes sid(8 + 4 * (parts.size() - 1));
  sid[0] = SID_REVISION;
  sid[1] = static_cast<BYTE>(parts.size() - 1);
  // High byte first, so authority 5 ends up in sid[7]. The sub-authorities below keep the
  // machine's byte order.
  for (int i = 0; i < 6; ++i) sid[2 + i] = static_cast<BYTE>(parts[0] >> (8 * (5 - i)));
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i] > 0xFFFFFFFFu) return {};
    const auto sub = static_cast<DWORD>(parts[i]);
    std::memcpy(sid.data() + 8 + 4 * (i - 1), &sub, 4);
  }
  return sid;
}

bool UidFromSid(const void* sid, uid_t& uid) {
  if (!ValidSid(sid)) return false;
  const std::string text = SidString(sid);
  if (text == kLocalSystem) {
    uid = 0;
    return true;
  }
  constexpr std::string_view kPrefix = "S-1-22-1-";
  if (text.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data() + kPrefix.size(), text.data() + text.size(), value);
  // The rest of the text must be one number: S-1-22-1-1000 gives 1000, but a further "-5" is
  // refused. Zero is refused too, as root is named by LocalSystem only. On false, uid is left
  // unchanged.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return false;
  uid = value;
  return true;
}

}  // namespace win32::detail

using win32::detail::ValidSid;

BOOL WINAPI AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount,
                                     DWORD s0, DWORD s1, DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6,
                                     DWORD s7, PSID* pSid) {
  if (pIdentifierAuthority == nullptr || pSid == nullptr || nSubAuthorityCount > 8) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD sub[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
  // LocalAlloc matches the LocalFree in FreeSid.
  auto* sid = static_cast<BYTE*>(LocalAlloc(LPTR, 8 + 4 * nSubAuthorityCount));
  if (sid == nullptr) return FALSE;
  sid[0] = SID_REVISION;
  sid[1] = nSubAuthorityCount;
  std::memcpy(sid + 2, pIdentifierAuthority->Value, 6);
  std::memcpy(sid + 8, sub, 4 * nSubAuthorityCount);
  *pSid = sid;
  return TRUE;
}

PVOID WINAPI FreeSid(PSID pSid) {
  LocalFree(pSid);
  return nullptr;
}

BOOL WINAPI IsValidSid(PSID pSid) {
  if (!ValidSid(pSid)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  return TRUE;
}

DWORD WINAPI GetLengthSid(PSID pSid) {
  return ValidSid(pSid) ? static_cast<DWORD>(win32::detail::SidLength(pSid)) : 0;
}

BOOL WINAPI CopySid(DWORD nDestinationSidLength, PSID pDestinationSid, PSID pSourceSid) {
  if (!ValidSid(pSourceSid)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  const size_t length = win32::detail::SidLength(pSourceSid);
  if (pDestinationSid == nullptr || nDestinationSidLength < length) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // memmove allows the source and destination to overlap.
  std::memmove(pDestinationSid, pSourceSid, length);
  return TRUE;
}

BOOL WINAPI EqualSid(PSID pSid1, PSID pSid2) {
  if (!ValidSid(pSid1) || !ValidSid(pSid2)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  // Clears the last error so that a caller can tell FALSE for different SIDs from FALSE for an
  // invalid one.
  SetLastError(ERROR_SUCCESS);
  const size_t length = win32::detail::SidLength(pSid1);
  return length == win32::detail::SidLength(pSid2) && std::memcmp(pSid1, pSid2, length) == 0;
}

BOOL WINAPI ConvertSidToStringSidW(PSID Sid, LPWSTR* StringSid) {
  if (Sid == nullptr || StringSid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!ValidSid(Sid)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  const std::string text = win32::detail::SidString(Sid);
  auto* out = static_cast<WCHAR*>(LocalAlloc(LPTR, (text.size() + 1) * sizeof(WCHAR)));
  if (out == nullptr) return FALSE;
  // SID text is plain ASCII, so each char widens directly. LPTR zeroes the memory, which supplies
  // the terminator.
  for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<WCHAR>(text[i]);
  *StringSid = out;
  return TRUE;
}
