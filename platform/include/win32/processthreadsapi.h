// The current process and its token.
#pragma once

#include <win32/base.h>
#include <win32/winnt.h>

// The pseudo handle (-1) that stands for the calling process.
WINBASEAPI HANDLE WINAPI GetCurrentProcess(void);

// A token of the calling process: its effective uid and gid as they are now; privileges are the
// calling thread's capabilities. Only the current process is served.
WINBASEAPI BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle);
