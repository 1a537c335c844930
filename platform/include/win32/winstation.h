// Window stations. A process that systemd runs in a service unit has an invisible window
// station, as a Windows service does; any other process has a visible one.
#pragma once

#include <win32/base.h>

struct HWINSTA__;
using HWINSTA = HWINSTA__*;

#define UOI_FLAGS 1
#define WSF_VISIBLE 0x0001L

struct USEROBJECTFLAGS {
  BOOL fInherit;
  BOOL fReserved;
  DWORD dwFlags;
};
using PUSEROBJECTFLAGS = USEROBJECTFLAGS*;
static_assert(sizeof(USEROBJECTFLAGS) == 12);

// The handle is the process's own and is never closed.
WINBASEAPI HWINSTA WINAPI GetProcessWindowStation(void);
// Only UOI_FLAGS of the process's window station is served.
WINBASEAPI BOOL WINAPI GetUserObjectInformationW(HANDLE hObj, int nIndex, PVOID pvInfo, DWORD nLength,
                                                 LPDWORD lpnLengthNeeded);
