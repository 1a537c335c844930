// SID text.
#pragma once

#include <win32/base.h>
#include <win32/winnt.h>

// "S-1-5-32-544" form; the result is LocalAlloc'ed and freed with LocalFree.
WINBASEAPI BOOL WINAPI ConvertSidToStringSidW(PSID Sid, LPWSTR* StringSid);
