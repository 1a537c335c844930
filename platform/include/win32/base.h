// Windows base types and calling conventions of the platform layer.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(MVK_PLATFORM_BUILD)
#define MVK_PLATFORM_API __attribute__((visibility("default")))
#else
#define MVK_PLATFORM_API __attribute__((visibility("default")))
#endif
#define WINAPI
// C linkage leaves these names unmangled, so two functions declared with it cannot share a name
// and differ only in parameters.
#define WINBASEAPI extern "C" MVK_PLATFORM_API

using BYTE = uint8_t;
using BOOLEAN = uint8_t;
using WORD = uint16_t;
using USHORT = uint16_t;
using DWORD = uint32_t;
using ULONG = uint32_t;
using UINT = uint32_t;
using LONG = int32_t;
using INT = int32_t;
using BOOL = int32_t;
using HRESULT = int32_t;
using NTSTATUS = int32_t;
using LSTATUS = int32_t;
using DWORD64 = uint64_t;
using ULONG64 = uint64_t;
using ULONGLONG = uint64_t;
using LONGLONG = int64_t;
using DWORD_PTR = uintptr_t;
using ULONG_PTR = uintptr_t;
using LONG_PTR = intptr_t;
using UINT_PTR = uintptr_t;
using SIZE_T = size_t;
using CHAR = char;
using WCHAR = char16_t;
using LPSTR = char*;
using LPCSTR = const char*;
using LPWSTR = char16_t*;
using LPCWSTR = const char16_t*;
using PWSTR = char16_t*;
using PCWSTR = const char16_t*;
using LPBOOL = BOOL*;
using LPVOID = void*;
using LPCVOID = const void*;
using PVOID = void*;
using LPDWORD = DWORD*;
using PDWORD = DWORD*;
using PULONG = ULONG*;
using LPBYTE = BYTE*;
using PBYTE = BYTE*;

// Left incomplete so that HANDLE is a pointer type of its own: passing an HMODULE where a HANDLE
// is expected does not compile.
struct HANDLE__;
using HANDLE = HANDLE__*;
using PHANDLE = HANDLE*;
using HLOCAL = void*;
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
using FARPROC = intptr_t (*)();

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Not null, so a plain null test does not catch it.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))
#define MAX_PATH 260

#define S_OK static_cast<HRESULT>(0)
#define S_FALSE static_cast<HRESULT>(1)
// Only the sign counts: S_FALSE (1) passes as success, while 0x80070057 turns negative as an
// HRESULT and fails.
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

// The halves overlay QuadPart low word first, which fits little-endian machines: 0x100000002 reads
// as LowPart 2, HighPart 1.
union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;

// Two DWORDs keep the alignment at 4; a single 64-bit field would pad BY_HANDLE_FILE_INFORMATION
// from 52 to 56 bytes.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
using PFILETIME = FILETIME*;
using LPFILETIME = FILETIME*;

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
using REFGUID = const GUID&;
using KNOWNFOLDERID = GUID;
using REFKNOWNFOLDERID = const GUID&;

// Fixed-width types hold these sizes where long is 8 bytes and wchar_t 4, as on 64-bit Linux.
static_assert(sizeof(DWORD) == 4 && sizeof(LONG) == 4 && sizeof(WCHAR) == 2);
static_assert(sizeof(FILETIME) == 8 && sizeof(GUID) == 16 && sizeof(LARGE_INTEGER) == 8);
