/*
 * Answers queries for the computer's name and for the time since boot. A name query goes through
 * NameOf, which picks one part of the host name as UTF-8, and is then widened and copied into the
 * caller's buffer under the Win32 size rules. Errors travel through the thread's last error, which
 * NameOf sets itself, so its caller only returns FALSE.
 */
#include <win32/errors.h>
#include <win32/sysinfoapi.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <time.h>

#include "accounts.h"
#include "wide_text.h"

namespace {

bool NameOf(COMPUTER_NAME_FORMAT type, std::string* out) {
  std::string full;
  if (!win32::detail::HostName(&full)) {
    win32::set_last_error_from_errno(errno);
    return false;
  }
  const size_t dot = full.find('.');
  const std::string host = full.substr(0, dot);
  // "web.example.org" gives host "web" and domain "example.org". Without a dot the host is the
  // whole name and the domain is empty, which still counts as success.
  const std::string domain = dot == std::string::npos ? std::string() : full.substr(dot + 1);
  switch (type) {
    case ComputerNameNetBIOS:
    case ComputerNamePhysicalNetBIOS: *out = win32::detail::NetBiosName(); return true;
    case ComputerNameDnsHostname:
    case ComputerNamePhysicalDnsHostname: *out = host; return true;
    case ComputerNameDnsDomain:
    case ComputerNamePhysicalDnsDomain: *out = domain; return true;
    case ComputerNameDnsFullyQualified:
    case ComputerNamePhysicalDnsFullyQualified: *out = full; return true;
    default: SetLastError(ERROR_INVALID_PARAMETER); return false;
  }
}

}  // namespace

BOOL WINAPI GetComputerNameExW(COMPUTER_NAME_FORMAT NameType, LPWSTR lpBuffer, LPDWORD nSize) {
  if (nSize == nullptr || (lpBuffer == nullptr && *nSize != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string name;
  if (!NameOf(NameType, &name)) return FALSE;
  const std::u16string wide = win32::detail::WideText(name);
  // The size counts the terminating NUL when the buffer is too small, but not on success: "web"
  // asks for 4 and then reports 3. A null buffer with size 0 always ends in the first case, so
  // memcpy never sees it.
  const DWORD needed = static_cast<DWORD>(wide.size()) + 1;
  if (*nSize < needed) {
    *nSize = needed;
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  std::memcpy(lpBuffer, wide.c_str(), needed * sizeof(WCHAR));
  *nSize = needed - 1;
  return TRUE;
}

ULONGLONG WINAPI GetTickCount64(void) {
  // CLOCK_BOOTTIME keeps counting while the machine sleeps, as the Windows tick count does.
  struct timespec ts {};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<ULONGLONG>(ts.tv_sec) * 1000u + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000u;
}
