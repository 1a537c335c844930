// Account names over the passwd database.
#include <win32/errors.h>
#include <win32/pathmap.h>
#include <win32/securitybaseapi.h>
#include <win32/state.h>
#include <win32/stringapiset.h>
#include <win32/winbase.h>

#include <cstring>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include "security.h"

namespace {

// Folds only a to z, 'a' (97) becoming 'A' (65), so a comparison through it ignores ASCII case and
// nothing else.
std::u16string Upper(std::u16string text) {
  for (auto& c : text)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return text;
}

// Local accounts live in the domain named after the machine, as on Windows.
std::u16string MachineDomain() {
  char host[256] = {};
  // One byte less than the buffer is offered, so the last byte stays zero and the text is
  // terminated even if the name is cut short.
  if (::gethostname(host, sizeof(host) - 1) != 0) return u"LOCALHOST";
  std::string name(host);
  // Keeps the first label: web01.example.org becomes web01, and a name without a dot stays whole
  // because find gives npos.
  name = name.substr(0, name.find('.'));
  return Upper(win32::windows_name(name));
}

// Converts in two passes, one to measure and one to fill. Empty text and broken surrogate pairs
// give false and leave out untouched.
bool Utf8(std::u16string_view text, std::string& out) {
  if (text.empty()) return false;
  const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                    nullptr, 0, nullptr, nullptr);
  if (n <= 0) return false;
  out.resize(n);
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return true;
}

}  // namespace

BOOL WINAPI LookupAccountNameW(LPCWSTR lpSystemName, LPCWSTR lpAccountName, PSID Sid, LPDWORD cbSid,
                               LPWSTR ReferencedDomainName, LPDWORD cchReferencedDomainName, PSID_NAME_USE peUse) {
  if (lpSystemName != nullptr && *lpSystemName != 0) {
    SetLastError(ERROR_BAD_NETPATH);  // only the local system is served
    return FALSE;
  }
  if (lpAccountName == nullptr || cbSid == nullptr || cchReferencedDomainName == nullptr || peUse == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::u16string_view account(lpAccountName);
  std::u16string_view domain;
  // The name may carry its domain, as in WEB01\alice. A leading backslash leaves the domain empty,
  // which counts as none given.
  if (const size_t slash = account.find(u'\\'); slash != std::u16string_view::npos) {
    domain = account.substr(0, slash);
    account.remove_prefix(slash + 1);
  }
  std::string name;
  struct passwd entry, *found = nullptr;
  std::vector<char> buffer(16384);
  if (!Utf8(account, name) || ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  // The uid decides the domain, whatever the account is called, and a domain given by the caller
  // must match it.
  const bool system = entry.pw_uid == 0;
  const std::u16string referenced = system ? u"NT AUTHORITY" : MachineDomain();
  if (!domain.empty() && Upper(std::u16string(domain)) != referenced) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  const auto sid = win32::detail::SidFromString(win32::user_sid_string(entry.pw_uid));
  const DWORD sidSize = static_cast<DWORD>(sid.size());
  const DWORD domainSize = static_cast<DWORD>(referenced.size() + 1);
  // One missing or short buffer fails the whole call, and both sizes are reported so that the
  // caller can allocate both and call again. For NT AUTHORITY the reported domain size is 13,
  // terminator included; on success 12 comes back, without it.
  if (Sid == nullptr || *cbSid < sidSize || ReferencedDomainName == nullptr || *cchReferencedDomainName < domainSize) {
    *cbSid = sidSize;
    *cchReferencedDomainName = domainSize;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(Sid, sid.data(), sid.size());
  std::memcpy(ReferencedDomainName, referenced.c_str(), domainSize * sizeof(WCHAR));
  *cbSid = sidSize;
  *cchReferencedDomainName = domainSize - 1;
  *peUse = system ? SidTypeWellKnownGroup : SidTypeUser;
  return TRUE;
}
