/*
 * Tells whether the process runs interactively, as a service, or as a service that is still
 * starting. A visible window station settles it as interactive, and otherwise the service control
 * manager is asked for the state. Failing to examine the station counts as interactive, while
 * failing to reach the service counts as a plain service.
 */
#include <mvkfl/os/process_mode.h>

#include <win32/windows.h>

namespace mvkfl {

namespace {

constexpr UINT kServiceNameResource = 102;
constexpr int kServiceNameLength = 100;

// Closes a service-manager handle on every path out.
struct ServiceHandle {
  SC_HANDLE handle;
  explicit ServiceHandle(SC_HANDLE h) : handle(h) {}
  ~ServiceHandle() {
    if (handle != nullptr) CloseServiceHandle(handle);
  }
  // A copy would close the same handle a second time.
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
};

}  // namespace

namespace detail {

ProcessMode QueryServiceMode() {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (manager.handle == nullptr) return ProcessMode::Service;
  WCHAR name[kServiceNameLength] = {};
  // The service name comes from the string table of the executable, and a result of zero means it
  // has no such string.
  if (LoadStringW(GetModuleHandleW(nullptr), kServiceNameResource, name, kServiceNameLength) <= 0)
    return ProcessMode::Service;
  ServiceHandle service(OpenServiceW(manager.handle, name, SERVICE_ALL_ACCESS));
  if (service.handle == nullptr) return ProcessMode::Service;
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service.handle, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status,
                            &needed))
    return ProcessMode::Service;
  return status.dwCurrentState == SERVICE_START_PENDING ? ProcessMode::ServiceStarting : ProcessMode::Service;
}

}  // namespace detail

ProcessMode GetProcessMode() {
  HWINSTA station = GetProcessWindowStation();
  if (station == nullptr) return ProcessMode::Interactive;
  USEROBJECTFLAGS flags{};
  DWORD needed = 0;
  if (!GetUserObjectInformationW(reinterpret_cast<HANDLE>(station), UOI_FLAGS, &flags, sizeof flags, &needed))
    return ProcessMode::Interactive;
  if ((flags.dwFlags & WSF_VISIBLE) != 0) return ProcessMode::Interactive;
  return detail::QueryServiceMode();
}

// The leading :: selects the Windows function; without it this function would call itself.
bool IsDebuggerPresent() { return ::IsDebuggerPresent() != FALSE; }

}  // namespace mvkfl
