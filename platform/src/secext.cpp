/*
 * Checks a DOMAIN\name account against this machine's name and accounts, and writes it back in the
 * same form. Only NameSamCompatible is taken as input and output format, so the one thing that can
 * change is the spelling of the domain. Failed lookups set *nSize to 0, while a short buffer sets
 * it to the size needed.
 */
#include <win32/errors.h>
#include <win32/secext.h>

#include <cctype>
#include <cstring>
#include <string>

#include "accounts.h"
#include "wide_text.h"

namespace {

// The casts matter: toupper is undefined for negative char values, which bytes of non-ASCII names
// can be.
bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

BOOLEAN WINAPI TranslateNameW(LPCWSTR lpAccountName, EXTENDED_NAME_FORMAT AccountNameFormat,
                              EXTENDED_NAME_FORMAT DesiredNameFormat, LPWSTR lpTranslatedName, PULONG nSize) {
  if (lpAccountName == nullptr || nSize == nullptr || (lpTranslatedName == nullptr && *nSize != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string account = win32::detail::NarrowText(lpAccountName);
  const size_t slash = account.find('\\');
  if (AccountNameFormat != NameSamCompatible || slash == std::string::npos) {
    *nSize = 0;
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  const std::string domain = account.substr(0, slash);
  const std::string name = account.substr(slash + 1);
  if (!SameText(domain, win32::detail::NetBiosName())) {
    *nSize = 0;
    SetLastError(ERROR_NO_SUCH_DOMAIN);
    return FALSE;
  }
  if (DesiredNameFormat != NameSamCompatible || win32::detail::SidOfAccountName(name).empty()) {
    *nSize = 0;
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  const std::u16string result = win32::detail::WideText(win32::detail::NetBiosName() + "\\" + name);
  // The count includes the terminator, both here and in *nSize on success: "PC\ann" gives 7.
  const ULONG needed = static_cast<ULONG>(result.size() + 1);
  if (*nSize < needed) {
    *nSize = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(lpTranslatedName, result.c_str(), needed * sizeof(WCHAR));
  *nSize = needed;
  return TRUE;
}
