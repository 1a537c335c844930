// COM initialisation: the apartment of each thread.
#pragma once

#include <win32/base.h>

#define COINIT_MULTITHREADED 0x0
#define COINIT_APARTMENTTHREADED 0x2
#define COINIT_DISABLE_OLE1DDE 0x4
#define COINIT_SPEED_OVER_MEMORY 0x8

#define RPC_E_CHANGED_MODE static_cast<HRESULT>(0x80010106)
#define CO_E_NOTINITIALIZED static_cast<HRESULT>(0x800401F0)
#define E_INVALIDARG static_cast<HRESULT>(0x80070057)
#define E_OUTOFMEMORY static_cast<HRESULT>(0x8007000E)
#define E_FAIL static_cast<HRESULT>(0x80004005)

#define FACILITY_WIN32 7
#define HRESULT_FROM_WIN32(x)                                                                                \
  (static_cast<HRESULT>(x) <= 0 ? static_cast<HRESULT>(x)                                                   \
                                : static_cast<HRESULT>((static_cast<uint32_t>(x) & 0x0000FFFFu) |            \
                                                       (FACILITY_WIN32 << 16) | 0x80000000u))

// The first call of a thread gives S_OK and fixes its apartment; a further call with the same
// apartment S_FALSE (counted, each to be balanced by CoUninitialize); a call asking for the other
// apartment RPC_E_CHANGED_MODE and changes nothing.
WINBASEAPI HRESULT WINAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
WINBASEAPI void WINAPI CoUninitialize(void);

// A version-4 GUID from the system's random source (getrandom); needs no apartment.
WINBASEAPI HRESULT WINAPI CoCreateGuid(GUID* pguid);

namespace win32 {

// Whether the calling thread has joined an apartment (for the calls that need one).
MVK_PLATFORM_API bool com_initialized() noexcept;

}  // namespace win32
