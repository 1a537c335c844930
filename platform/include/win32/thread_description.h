// Thread descriptions. The stand-in keeps the full description per thread and sets the kernel's
// thread name (15 bytes at most) to its longest UTF-8 prefix that fits.
#pragma once

#include <win32/base.h>

// The pseudo-handle of the calling thread.
WINBASEAPI HANDLE WINAPI GetCurrentThread(void);

// Only the calling thread (GetCurrentThread()) can be described here; another handle gives E_INVALIDARG.
WINBASEAPI HRESULT WINAPI SetThreadDescription(HANDLE hThread, PCWSTR lpThreadDescription);
// *ppszThreadDescription receives a LocalAlloc'ed copy; free it with LocalFree.
WINBASEAPI HRESULT WINAPI GetThreadDescription(HANDLE hThread, PWSTR* ppszThreadDescription);

#ifndef E_INVALIDARG
#define E_INVALIDARG static_cast<HRESULT>(0x80070057)
#endif
#ifndef E_OUTOFMEMORY
#define E_OUTOFMEMORY static_cast<HRESULT>(0x8007000E)
#endif
#ifndef E_POINTER
#define E_POINTER static_cast<HRESULT>(0x80004003)
#endif
