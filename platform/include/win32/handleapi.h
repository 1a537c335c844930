// Closing kernel handles.
#pragma once

#include <win32/base.h>

// Closes a handle of the stand-in's table; the current-process and current-thread pseudo handles
// close as no-ops.
// Any other value fails with ERROR_INVALID_HANDLE.
WINBASEAPI BOOL WINAPI CloseHandle(HANDLE hObject);
