// Terminal sessions over the login records of utmp.
//
// Session 0 is the services session (disconnected, no user). Every other session is a live
// login of utmp (a USER_PROCESS record whose process still runs); its id is that process's id
// and its state WTSActive. Test hook: the environment variable MVK_UTMP_FILE names the utmp
// file to read in place of the system's.
#pragma once

#include <win32/base.h>

#define WTS_CURRENT_SERVER_HANDLE (static_cast<HANDLE>(nullptr))

enum WTS_CONNECTSTATE_CLASS {
  WTSActive = 0,
  WTSConnected = 1,
  WTSConnectQuery = 2,
  WTSShadow = 3,
  WTSDisconnected = 4,
  WTSIdle = 5,
  WTSListen = 6,
  WTSReset = 7,
  WTSDown = 8,
  WTSInit = 9
};

enum WTS_INFO_CLASS {
  WTSInitialProgram = 0,
  WTSApplicationName = 1,
  WTSWorkingDirectory = 2,
  WTSOEMId = 3,
  WTSSessionId = 4,
  WTSUserName = 5,
  WTSWinStationName = 6,
  WTSDomainName = 7,
  WTSConnectState = 8
};

struct WTS_SESSION_INFOW {
  DWORD SessionId;
  LPWSTR pWinStationName;
  WTS_CONNECTSTATE_CLASS State;
};
using PWTS_SESSION_INFOW = WTS_SESSION_INFOW*;
static_assert(sizeof(WTS_SESSION_INFOW) == 24);

// Only the local server is served; Reserved must be 0 and Version 1.
WINBASEAPI BOOL WINAPI WTSEnumerateSessionsW(HANDLE hServer, DWORD Reserved, DWORD Version,
                                             PWTS_SESSION_INFOW* ppSessionInfo, DWORD* pCount);

// Serves WTSUserName, WTSWinStationName and WTSSessionId; the text comes back in one block for
// WTSFreeMemory, *pBytesReturned counting its terminator.
WINBASEAPI BOOL WINAPI WTSQuerySessionInformationW(HANDLE hServer, DWORD SessionId, WTS_INFO_CLASS WTSInfoClass,
                                                   LPWSTR* ppBuffer, DWORD* pBytesReturned);

WINBASEAPI void WINAPI WTSFreeMemory(PVOID pMemory);
