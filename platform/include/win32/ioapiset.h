// Overlapped I/O on pipe handles: completion-routine reads, results and cancellation.
//
// An overlapped operation that cannot finish at once is carried on by the stand-in's I/O thread.
// OVERLAPPED.Internal holds STATUS_PENDING while the operation runs and its Win32 result code
// afterwards; InternalHigh the bytes transferred. Completion routines are queued to the thread
// that started the read and run only during that thread's alertable waits (SleepEx).
#pragma once

#include <win32/base.h>
#include <win32/minwinbase.h>

inline constexpr ULONG_PTR STATUS_PENDING = 0x00000103;

using LPOVERLAPPED_COMPLETION_ROUTINE = void(WINAPI*)(DWORD dwErrorCode, DWORD dwNumberOfBytesTransfered,
                                                      LPOVERLAPPED lpOverlapped);

// TRUE when the read was started (its routine will run, also for a read that finished at once).
// A pipe whose writers are all gone and that holds no data is refused with ERROR_BROKEN_PIPE;
// a pending read completes with ERROR_BROKEN_PIPE when the last writer goes.
WINBASEAPI BOOL WINAPI ReadFileEx(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                                  LPOVERLAPPED lpOverlapped, LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);

// With bWait, blocks until the operation has completed. Without it, a running operation fails
// with ERROR_IO_INCOMPLETE.
WINBASEAPI BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                                           LPDWORD lpNumberOfBytesTransferred, BOOL bWait);

// Completes the handle's running operations (only lpOverlapped's when it is given) with
// ERROR_OPERATION_ABORTED; ERROR_NOT_FOUND when there was none. Closing a handle does the same.
WINBASEAPI BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);
