/*
 * Gives the process a single window station handle and answers one query about it, its flags. The
 * station is reported visible unless the process runs as a systemd service.
 */
#include <win32/errors.h>
#include <win32/winstation.h>

#include <cstring>

#include "systemd_view.h"

namespace {

HWINSTA ProcessStation() {
  // Only the address serves as the handle: it is unique and stays the same for the life of the
  // process.
  static char station;
  return reinterpret_cast<HWINSTA>(&station);
}

// Services get no interactive desktop; the per-user manager's own unit is a session, not a service.
bool RunsAsService() {
  const std::string unit = win32::detail::OwnSystemdUnit();
  const std::string suffix = ".service";
  if (unit.size() <= suffix.size() || unit.compare(unit.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  return unit.rfind("user@", 0) != 0;
}

}  // namespace

HWINSTA WINAPI GetProcessWindowStation(void) { return ProcessStation(); }

BOOL WINAPI GetUserObjectInformationW(HANDLE hObj, int nIndex, PVOID pvInfo, DWORD nLength, LPDWORD lpnLengthNeeded) {
  if (reinterpret_cast<void*>(hObj) != reinterpret_cast<void*>(ProcessStation())) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (nIndex != UOI_FLAGS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Set before the buffer is checked, so a caller can ask for the size with a null buffer.
  if (lpnLengthNeeded != nullptr) *lpnLengthNeeded = sizeof(USEROBJECTFLAGS);
  if (pvInfo == nullptr || nLength < sizeof(USEROBJECTFLAGS)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  USEROBJECTFLAGS flags{};
  flags.dwFlags = RunsAsService() ? 0 : WSF_VISIBLE;
  std::memcpy(pvInfo, &flags, sizeof flags);
  return TRUE;
}
