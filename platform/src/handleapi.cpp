#include <win32/errors.h>
#include <win32/handleapi.h>
#include <win32/handles.h>

BOOL WINAPI CloseHandle(HANDLE hObject) {
  if (hObject == reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1))) return TRUE;  // GetCurrentProcess()
  auto object = win32::remove_handle(
      hObject, [](const win32::HandleObject& o) { return o.closes_with_close_handle(); });
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
