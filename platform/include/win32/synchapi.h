// Events, waits and alertable sleeps.
#pragma once

#include <win32/base.h>
#include <win32/minwinbase.h>

#ifndef INFINITE
#define INFINITE 0xFFFFFFFF
#endif
inline constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
inline constexpr DWORD WAIT_IO_COMPLETION = 0x000000C0;
inline constexpr DWORD WAIT_TIMEOUT = 0x00000102;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

// Unnamed events only: a name fails with ERROR_NOT_SUPPORTED. An auto-reset event is cleared
// by the wait that it releases.
WINBASEAPI HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                                      LPCWSTR lpName);
WINBASEAPI BOOL WINAPI SetEvent(HANDLE hEvent);
WINBASEAPI BOOL WINAPI ResetEvent(HANDLE hEvent);

// Events, processes and their main threads can be waited for; other handles fail with
// ERROR_INVALID_HANDLE.
WINBASEAPI DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);

// An alertable sleep runs the completion routines queued to the calling thread and then returns
// WAIT_IO_COMPLETION at once; otherwise it returns 0 when the time is up.
WINBASEAPI DWORD WINAPI SleepEx(DWORD dwMilliseconds, BOOL bAlertable);
