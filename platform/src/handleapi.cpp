#include <win32/errors.h>
#include <win32/handleapi.h>
#include <win32/handles.h>

BOOL WINAPI CloseHandle(HANDLE hObject) {
  // The pseudo handles of GetCurrentProcess() and GetCurrentThread() close as no-ops.
  const auto value = reinterpret_cast<intptr_t>(hObject);
  if (value == -1 || value == -2) return TRUE;
  auto object = win32::remove_handle(
      hObject, [](const win32::HandleObject& o) { return o.closes_with_close_handle(); });
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
