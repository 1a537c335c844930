// Modules: loading libraries over dlopen, symbol look-up, module handles and string resources.
#pragma once

#include <win32/base.h>

#include <string>

#define LOAD_LIBRARY_SEARCH_DEFAULT_DIRS 0x00001000

// Loads a library. With a bare file name the loader's default search is used, which never
// looks in the current directory; a relative path with a folder part is refused (87).
// A missing file gives 126, a file that is not a library 193.
WINBASEAPI HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
WINBASEAPI BOOL WINAPI FreeLibrary(HMODULE hLibModule);
WINBASEAPI FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);

// NULL names the host executable. "Kernel32.dll" and the other system modules whose calls the
// platform layer provides name the platform layer itself. The count of the module is not raised.
WINBASEAPI HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName);

// Copies string resource uID of hInstance (at most cchBufferMax - 1 units and a NUL) and returns
// the number of units copied; 0 (last error 1814) when the module has no such string.
WINBASEAPI int WINAPI LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);

namespace win32 {

// String resources live in the executable's resource section on Windows. A host program
// registers its strings here at start-up, for its own module (GetModuleHandleW(NULL)) or another.
MVK_PLATFORM_API void set_string_resource(HMODULE module, UINT id, const std::u16string& text);
MVK_PLATFORM_API void remove_string_resource(HMODULE module, UINT id);

}  // namespace win32
