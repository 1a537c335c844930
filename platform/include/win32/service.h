// The service control manager over systemd: a service "X" is the unit "X.service" and its
// state is the unit's ActiveState (activating is SERVICE_START_PENDING). Without systemd the
// manager cannot be opened (1722).
//
// Test stand-in: when the folder <state_root>/systemd exists it takes systemd's place: its file
// "cgroup" (the form of /proc/self/cgroup) gives the process's unit, and each file
// "units/<unit>" holds that unit's ActiveState text. Production machines have no such folder.
#pragma once

#include <win32/base.h>

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;

#define SC_MANAGER_ALL_ACCESS 0x000F003F
#define SERVICE_ALL_ACCESS 0x000F01FF
#define SC_STATUS_PROCESS_INFO 0

#define SERVICE_WIN32_OWN_PROCESS 0x00000010
#define SERVICE_STOPPED 0x00000001
#define SERVICE_START_PENDING 0x00000002
#define SERVICE_STOP_PENDING 0x00000003
#define SERVICE_RUNNING 0x00000004

struct SERVICE_STATUS_PROCESS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
  DWORD dwProcessId;
  DWORD dwServiceFlags;
};
using LPSERVICE_STATUS_PROCESS = SERVICE_STATUS_PROCESS*;
static_assert(sizeof(SERVICE_STATUS_PROCESS) == 36);

WINBASEAPI SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD dwDesiredAccess);
WINBASEAPI SC_HANDLE WINAPI OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess);
WINBASEAPI BOOL WINAPI QueryServiceStatusEx(SC_HANDLE hService, int InfoLevel, LPBYTE lpBuffer, DWORD cbBufSize,
                                            LPDWORD pcbBytesNeeded);
WINBASEAPI BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject);
