// The current process and its token.
#pragma once

#include <win32/base.h>
#include <win32/minwinbase.h>
#include <win32/winnt.h>

// The pseudo handle (-1) that stands for the calling process.
WINBASEAPI HANDLE WINAPI GetCurrentProcess(void);

// A token of the calling process: its effective uid and gid as they are now; privileges are the
// calling thread's capabilities. Only the current process is served.
WINBASEAPI BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle);

// Child processes over posix_spawn.
inline constexpr DWORD STILL_ACTIVE = 259;
inline constexpr DWORD STARTF_USESTDHANDLES = 0x00000100;

struct STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
using LPSTARTUPINFOW = STARTUPINFOW*;

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

static_assert(sizeof(STARTUPINFOW) == 104 && sizeof(PROCESS_INFORMATION) == 24);

// The command line is split into arguments by the Windows rules; without lpApplicationName the
// first one names the program, searched on PATH unless it holds a separator. The child gets the
// caller's environment (lpEnvironment must be null). The only creation flag served is
// CREATE_NEW_PROCESS_GROUP: the child then runs in a process group of its own beneath a keeper
// process of the stand-in's, so that a job can end everything the child started, even processes
// that left the group or the session or lost their parent.
// With STARTF_USESTDHANDLES and bInheritHandles, the three handles, when they are inheritable
// pipe ends, become descriptors 0, 1 and 2; any other becomes /dev/null. No other descriptor
// reaches the child. Without STARTF_USESTDHANDLES the child shares the caller's 0, 1 and 2.
// A program that cannot be started fails with its errno's Win32 code (ERROR_FILE_NOT_FOUND ...).
WINBASEAPI BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                                      LPSECURITY_ATTRIBUTES lpProcessAttributes,
                                      LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles,
                                      DWORD dwCreationFlags, LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory,
                                      LPSTARTUPINFOW lpStartupInfo, LPPROCESS_INFORMATION lpProcessInformation);

// STILL_ACTIVE while the child runs; then its exit status, the code given to TerminateProcess,
// or 128 + the signal number for a child ended by another signal.
WINBASEAPI BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);
// Kills the child (SIGKILL); its exit code becomes uExitCode. A child that has already ended
// fails with ERROR_ACCESS_DENIED.
WINBASEAPI BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode);

#ifndef CREATE_NEW_PROCESS_GROUP
#define CREATE_NEW_PROCESS_GROUP 0x00000200
#endif

// Jobs: a job ends its processes together with every process they started. A process joins by
// AssignProcessToJobObject when it was created with CREATE_NEW_PROCESS_GROUP (any other fails
// with ERROR_NOT_SUPPORTED); TerminateJobObject kills (SIGKILL) each process and every process
// beneath it, returns once they are gone (ERROR_TIMEOUT when that takes over five seconds), and
// gives each process that still ran uExitCode. Closing the job ends nothing.
WINBASEAPI HANDLE WINAPI CreateJobObjectW(LPSECURITY_ATTRIBUTES lpJobAttributes, LPCWSTR lpName);
WINBASEAPI BOOL WINAPI AssignProcessToJobObject(HANDLE hJob, HANDLE hProcess);
WINBASEAPI BOOL WINAPI TerminateJobObject(HANDLE hJob, UINT uExitCode);
