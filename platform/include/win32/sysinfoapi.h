// Computer names and the time since boot.
#pragma once

#include <win32/base.h>

enum COMPUTER_NAME_FORMAT {
  ComputerNameNetBIOS = 0,
  ComputerNameDnsHostname = 1,
  ComputerNameDnsDomain = 2,
  ComputerNameDnsFullyQualified = 3,
  ComputerNamePhysicalNetBIOS = 4,
  ComputerNamePhysicalDnsHostname = 5,
  ComputerNamePhysicalDnsDomain = 6,
  ComputerNamePhysicalDnsFullyQualified = 7,
  ComputerNameMax = 8
};

// The names come from the kernel's host name: the DNS host name is its first label, the domain
// the rest, the NetBIOS name the first label in upper case cut to 15 characters. *nSize is the
// buffer's size in units on entry; on success the length written, without the terminator; with
// a buffer too small ERROR_MORE_DATA and the size needed, terminator included.
// Test hook: the environment variable MVK_COMPUTER_NAME stands in for the kernel's host name (the
// kernel allows 64 bytes, Windows names can be longer).
WINBASEAPI BOOL WINAPI GetComputerNameExW(COMPUTER_NAME_FORMAT NameType, LPWSTR lpBuffer, LPDWORD nSize);

// Milliseconds since the system started, time spent suspended included.
WINBASEAPI ULONGLONG WINAPI GetTickCount64(void);
