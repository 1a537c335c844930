// Closing kernel handles.
#pragma once

#include <win32/base.h>

// Closes a handle of the stand-in's table; the current-process pseudo handle closes as a no-op.
// Any other value fails with ERROR_INVALID_HANDLE.
WINBASEAPI BOOL WINAPI CloseHandle(HANDLE hObject);
