// The user database of the network management API over the passwd database.
#pragma once

#include <win32/base.h>

using NET_API_STATUS = DWORD;

#define NERR_Success 0
#define NERR_UserNotFound 2221
#define ERROR_INVALID_LEVEL 124L

struct USER_INFO_0 {
  LPWSTR usri0_name;
};

// The full name is the first comma-separated field of the GECOS text; the comments are empty.
struct USER_INFO_10 {
  LPWSTR usri10_name;
  LPWSTR usri10_comment;
  LPWSTR usri10_usr_comment;
  LPWSTR usri10_full_name;
};
using PUSER_INFO_10 = USER_INFO_10*;
using LPUSER_INFO_10 = USER_INFO_10*;

// Levels 0 and 10 of a local account (servername null or empty); the one block returned is freed
// with NetApiBufferFree.
WINBASEAPI NET_API_STATUS WINAPI NetUserGetInfo(LPCWSTR servername, LPCWSTR username, DWORD level, LPBYTE* bufptr);
WINBASEAPI NET_API_STATUS WINAPI NetApiBufferFree(LPVOID Buffer);
