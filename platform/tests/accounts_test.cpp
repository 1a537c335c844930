/*
 * Checks SID lookup, status translation, user information and name translation against the
 * accounts of the machine that runs the tests. The fixed cases need an account "nobody" with user
 * id 65534. Expected domains come from the machine's own NetBIOS name, and UTF-16 results are
 * narrowed before most comparisons.
 */
#include <gtest/gtest.h>
#include <win32/errors.h>
#include <win32/lmaccess.h>
#include <win32/ntsecapi.h>
#include <win32/secext.h>
#include <win32/sysinfoapi.h>

#include <pwd.h>
#include <string>
#include <vector>

#include "../src/wide_text.h"
#include "sid_text.h"

namespace {

std::string Text(const LSA_UNICODE_STRING& s) {
  // Length counts bytes, and the text need not be zero-terminated: "nobody" has Length 12, which
  // gives 6 units.
  return win32::detail::NarrowText(std::u16string(s.Buffer, s.Length / sizeof(WCHAR)).c_str());
}

std::string NetBiosName() {
  WCHAR buffer[32];
  // Counted in characters, not bytes.
  DWORD size = 32;
  EXPECT_TRUE(GetComputerNameExW(ComputerNameNetBIOS, buffer, &size));
  return win32::detail::NarrowText(buffer);
}

}  // namespace

TEST(Lsa, LooksUpAccountsOfSids) {
  LSA_OBJECT_ATTRIBUTES attributes{};
  LSA_HANDLE policy = nullptr;
  ASSERT_EQ(LsaOpenPolicy(nullptr, &attributes, POLICY_ALL_ACCESS, &policy), STATUS_SUCCESS);

  using testing_support::MakeSid;
  // In order: the Unix user 65534 as S-1-22-1-65534, the local system S-1-5-18, a Unix user id
  // expected to have no account, and the built-in administrators S-1-5-32-544. The expected table
  // below follows the same order.
  testing_support::Sid sids[] = {MakeSid(22, {1, 65534}), MakeSid(5, {18}), MakeSid(22, {1, 4000000000u}),
                                 MakeSid(5, {32, 544})};
  // Points into sids, which must stay alive and unmoved during the lookups.
  std::vector<PSID> pointers;
  for (auto& s : sids) pointers.push_back(s.get());

  PLSA_REFERENCED_DOMAIN_LIST domains = nullptr;
  PLSA_TRANSLATED_NAME names = nullptr;
  // One unknown SID among four does not fail the call: the status says so, and all four names are
  // still filled in.
  EXPECT_EQ(LsaLookupSids2(policy, LSA_LOOKUP_PREFER_INTERNET_NAMES, 4, pointers.data(), &domains, &names),
            STATUS_SOME_NOT_MAPPED);
  ASSERT_NE(names, nullptr);
  ASSERT_NE(domains, nullptr);
  const struct {
    std::string name;
    std::string domain;
    SID_NAME_USE use;
  } expected[] = {{"nobody", NetBiosName(), SidTypeUser},
                  {"SYSTEM", "NT AUTHORITY", SidTypeWellKnownGroup},
                  {"", "", SidTypeUnknown},
                  {"Administrators", "BUILTIN", SidTypeAlias}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(Text(names[i].Name), expected[i].name) << i;
    EXPECT_EQ(names[i].Use, expected[i].use) << i;
    if (expected[i].use == SidTypeUnknown) {
      // An unknown SID has no domain, so its index must not be used on the domain array.
      EXPECT_EQ(names[i].DomainIndex, -1);
      continue;
    }
    // Asserted rather than expected, because the next check indexes the array with this value.
    ASSERT_GE(names[i].DomainIndex, 0);
    ASSERT_LT(static_cast<ULONG>(names[i].DomainIndex), domains->Entries);
    EXPECT_EQ(Text(domains->Domains[names[i].DomainIndex].Name), expected[i].domain) << i;
  }
  EXPECT_EQ(LsaFreeMemory(names), STATUS_SUCCESS);
  EXPECT_EQ(LsaFreeMemory(domains), STATUS_SUCCESS);

  // pointers[2] is the SID without an account; looked up alone, it turns the status into "none
  // mapped".
  EXPECT_EQ(LsaLookupSids2(policy, 0, 1, &pointers[2], &domains, &names), STATUS_NONE_MAPPED);
  LsaFreeMemory(names);
  LsaFreeMemory(domains);

  EXPECT_EQ(LsaClose(policy), STATUS_SUCCESS);
  // A closed handle must be recognized as invalid, both by a second close and by a lookup.
  EXPECT_EQ(LsaClose(policy), STATUS_INVALID_HANDLE);
  EXPECT_EQ(LsaLookupSids2(policy, 0, 1, pointers.data(), &domains, &names), STATUS_INVALID_HANDLE);
}

TEST(Lsa, StatusToWin32) {
  // The last case is a status with no Win32 counterpart, which gives 317, ERROR_MR_MID_NOT_FOUND.
  const struct {
    NTSTATUS status;
    ULONG code;
  } cases[] = {{STATUS_SUCCESS, 0},           {STATUS_ACCESS_DENIED, 5},   {STATUS_NONE_MAPPED, 1332},
               {STATUS_INVALID_HANDLE, 6},    {STATUS_SOME_NOT_MAPPED, 1301}, {static_cast<NTSTATUS>(0xC0FFEE00), 317}};
  for (const auto& c : cases) EXPECT_EQ(LsaNtStatusToWinError(c.status), c.code) << std::hex << c.status;
}

TEST(NetUser, FullNameIsTheFirstGecosField) {
  // Every account of this machine, whatever its GECOS text holds.
  setpwent();
  int checked = 0;
  while (struct passwd* p = getpwent()) {
    const std::string gecos = p->pw_gecos != nullptr ? p->pw_gecos : "";
    LPBYTE buffer = nullptr;
    ASSERT_EQ(NetUserGetInfo(nullptr, win32::detail::WideText(p->pw_name).c_str(), 10, &buffer),
              static_cast<NET_API_STATUS>(NERR_Success));
    const auto* info = reinterpret_cast<const USER_INFO_10*>(buffer);
    EXPECT_EQ(win32::detail::NarrowText(info->usri10_name), p->pw_name);
    // Without a comma find returns npos and the whole text is expected; "Web Server,Room 1" gives
    // "Web Server".
    EXPECT_EQ(win32::detail::NarrowText(info->usri10_full_name), gecos.substr(0, gecos.find(','))) << p->pw_name;
    EXPECT_EQ(NetApiBufferFree(buffer), static_cast<NET_API_STATUS>(NERR_Success));
    ++checked;
  }
  endpwent();
  // Without this the test would pass when the loop never ran.
  EXPECT_GT(checked, 0);

  LPBYTE buffer = nullptr;
  // The three refusals differ in one point each: an unknown user, an unsupported level and a
  // remote server.
  EXPECT_EQ(NetUserGetInfo(nullptr, u"no-such-user-x", 10, &buffer), static_cast<NET_API_STATUS>(NERR_UserNotFound));
  EXPECT_EQ(NetUserGetInfo(nullptr, u"nobody", 3, &buffer), static_cast<NET_API_STATUS>(ERROR_INVALID_LEVEL));
  EXPECT_EQ(NetUserGetInfo(u"\\\\server", u"nobody", 10, &buffer), static_cast<NET_API_STATUS>(ERROR_BAD_NETPATH));
}

TEST(TranslateName, LocalAccountsHaveNoPrincipalName) {
  const std::u16string account = win32::detail::WideText(NetBiosName() + "\\nobody");
  ULONG size = 0;
  EXPECT_FALSE(TranslateNameW(account.c_str(), NameSamCompatible, NameUserPrincipal, nullptr, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NONE_MAPPED));
  // No size is offered, since there is no name that a larger buffer could receive.
  EXPECT_EQ(size, 0u);

  // A domain other than this machine's is refused for that reason, before any question of a
  // principal name.
  EXPECT_FALSE(TranslateNameW(u"OTHERDOMAIN\\nobody", NameSamCompatible, NameUserPrincipal, nullptr, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_DOMAIN));

  // The same format answers with the account, after asking for the size.
  EXPECT_FALSE(TranslateNameW(account.c_str(), NameSamCompatible, NameSamCompatible, nullptr, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  std::u16string out(size, u'\0');
  EXPECT_TRUE(TranslateNameW(account.c_str(), NameSamCompatible, NameSamCompatible, out.data(), &size));
  // Going through c_str() ends the text at its first zero, so a terminator counted in size does
  // not disturb the comparison.
  EXPECT_EQ(out.c_str(), account);
}
