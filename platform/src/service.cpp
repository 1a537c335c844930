/*
 * Shows systemd units as Windows services, for opening and querying only. A handle is the address
 * of a heap ServiceObject: OpenSCManagerW makes the manager kind, OpenServiceW needs that one to
 * make the service kind, and QueryServiceStatusEx accepts only the latter. CloseServiceHandle
 * deletes either kind, so each handle is closed once.
 */
#include <win32/errors.h>
#include <win32/service.h>

#include <cstring>
#include <string>

#include "systemd_view.h"
#include "wide_text.h"

namespace {

// The manager flag tells the two kinds of handle apart; unit stays empty for a manager.
struct ServiceObject {
  bool manager;
  std::string unit;
};

ServiceObject* FromHandle(SC_HANDLE handle) { return reinterpret_cast<ServiceObject*>(handle); }
SC_HANDLE ToHandle(ServiceObject* object) { return reinterpret_cast<SC_HANDLE>(object); }

// A reloading unit is still running. States not listed, such as "inactive" and "failed", count as
// stopped.
DWORD StateOf(const std::string& active) {
  if (active == "activating") return SERVICE_START_PENDING;
  if (active == "deactivating") return SERVICE_STOP_PENDING;
  if (active == "active" || active == "reloading") return SERVICE_RUNNING;
  return SERVICE_STOPPED;
}

constexpr DWORD kRpcServerUnavailable = 1722;

}  // namespace

SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR, DWORD) {
  if (lpMachineName != nullptr && *lpMachineName != u'\0') {
    SetLastError(kRpcServerUnavailable);
    return nullptr;
  }
  if (!win32::detail::ServiceManagerAvailable()) {
    SetLastError(kRpcServerUnavailable);
    return nullptr;
  }
  return ToHandle(new ServiceObject{true, {}});
}

SC_HANDLE WINAPI OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD) {
  if (hSCManager == nullptr || !FromHandle(hSCManager)->manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  const std::string name = win32::detail::NarrowText(lpServiceName);
  if (name.empty() || name.find_first_of("/\\") != std::string::npos) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  // The object keeps this full unit name, so "cron" is queried as "cron.service". It holds nothing
  // of the manager, whose handle may be closed first.
  const std::string unit = name + ".service";
  if (!win32::detail::QueryUnit(unit)) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  return ToHandle(new ServiceObject{false, unit});
}

BOOL WINAPI QueryServiceStatusEx(SC_HANDLE hService, int InfoLevel, LPBYTE lpBuffer, DWORD cbBufSize,
                                 LPDWORD pcbBytesNeeded) {
  if (hService == nullptr || FromHandle(hService)->manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (InfoLevel != SC_STATUS_PROCESS_INFO) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The size is set before the buffer is checked, so a call with a null buffer can learn how much
  // to allocate.
  if (pcbBytesNeeded != nullptr) *pcbBytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
  if (lpBuffer == nullptr || cbBufSize < sizeof(SERVICE_STATUS_PROCESS)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // The unit is looked up again on each call, and may have gone since the handle was opened.
  const auto state = win32::detail::QueryUnit(FromHandle(hService)->unit);
  if (!state) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return FALSE;
  }
  SERVICE_STATUS_PROCESS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = StateOf(state->activeState);
  status.dwProcessId = static_cast<DWORD>(state->mainPid);
  std::memcpy(lpBuffer, &status, sizeof status);
  return TRUE;
}

BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject) {
  if (hSCObject == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete FromHandle(hSCObject);
  return TRUE;
}
