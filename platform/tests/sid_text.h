// SIDs for the tests, made and read through the public SID calls.
#pragma once

#include <win32/sddl.h>
#include <win32/securitybaseapi.h>

#include <initializer_list>
#include <memory>
#include <string>

#include "../src/wide_text.h"

namespace testing_support {

// Pairs FreeSid with the AllocateAndInitializeSid in MakeSid; unique_ptr skips the deleter for a
// null SID.
struct SidFree {
  void operator()(void* sid) const { FreeSid(sid); }
};
using Sid = std::unique_ptr<void, SidFree>;

// S-1-<authority>-<subs...>
inline Sid MakeSid(BYTE authority, std::initializer_list<DWORD> subs) {
  // The identifier authority is a big-endian six-byte value, so the single byte goes last:
  // authority 5 gives S-1-5.
  SID_IDENTIFIER_AUTHORITY a = {{0, 0, 0, 0, 0, authority}};
  DWORD s[8] = {};
  BYTE n = 0;
  for (DWORD v : subs) s[n++] = v;
  PSID sid = nullptr;
  // The call takes eight sub-authority arguments whatever the count; n says how many belong to the
  // SID, and the unused slots stay zero.
  AllocateAndInitializeSid(&a, n, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], &sid);
  return Sid(sid);
}

inline std::string SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "invalid";
  std::string out = win32::detail::NarrowText(text);
  // The text comes from the system's local heap, so it is copied into out before LocalFree
  // releases it.
  LocalFree(text);
  return out;
}

}  // namespace testing_support
