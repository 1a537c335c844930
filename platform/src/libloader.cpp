/*
 * Maps module handles directly onto dlopen handles. Names of system modules all resolve to the
 * library that holds this code, so symbol lookups on them find its own functions; other names go
 * to the dynamic loader. Failures become Win32 error codes. String resources are kept apart from
 * the modules, in a table that must be filled before LoadStringW can find anything.
 */
#include <win32/errors.h>
#include <win32/libloader.h>
#include <win32/pathmap.h>

#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "wide_text.h"

namespace {

HMODULE ToModule(void* handle) { return reinterpret_cast<HMODULE>(handle); }
void* ToHandle(HMODULE module) { return reinterpret_cast<void*>(module); }

std::string AsciiLower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return text;
}

// System modules whose calls this layer provides.
bool IsSystemModule(std::string name) {
  name = AsciiLower(std::move(name));
  // "KERNEL32.DLL" becomes "kernel32"; a name that is only ".dll" is left as it is.
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dll") == 0) name.resize(name.size() - 4);
  static const char* const kNames[] = {"kernel32", "kernelbase", "advapi32", "user32", "shell32", "ole32", "ntdll"};
  return std::any_of(std::begin(kNames), std::end(kNames), [&](const char* n) { return name == n; });
}

// The platform layer's own handle, found through one of its symbols.
void* PlatformHandle() {
  // Looked up once, on first use, and the same value is returned from then on.
  static void* const handle = [] {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&GetModuleHandleW), &info) == 0 || info.dli_fname == nullptr) return ToHandle(nullptr);
    // RTLD_NOLOAD returns the handle of the library already in memory and never loads a second
    // one.
    void* h = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (h != nullptr) dlclose(h);  // the layer stays loaded while it runs; the count is not raised
    return h;
  }();
  return handle;
}

// dlerror() gives only text, so the cause is read from the loader's wording. A refused file also
// says it cannot be opened, so permission is tested inside that case. Other messages, and none at
// all, count as a bad image.
DWORD LoaderErrorCode(const char* message) {
  const std::string text = message != nullptr ? message : "";
  if (text.find("cannot open shared object file") != std::string::npos) {
    if (text.find("Permission denied") != std::string::npos) return ERROR_ACCESS_DENIED;
    return ERROR_MOD_NOT_FOUND;
  }
  return ERROR_BAD_EXE_FORMAT;
}

// Guards g_strings; every access takes it.
std::mutex g_stringsLock;
std::map<std::pair<void*, UINT>, std::u16string> g_strings;

}  // namespace

HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
  // Any flag besides LOAD_LIBRARY_SEARCH_DEFAULT_DIRS is refused rather than ignored.
  if (lpLibFileName == nullptr || *lpLibFileName == u'\0' || hFile != nullptr ||
      (dwFlags & ~static_cast<DWORD>(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::u16string_view name(lpLibFileName);
  std::string path;
  // The colon counts too, so a drive-relative name such as "C:x.dll" is treated as a path.
  if (name.find_first_of(u"\\/:") == std::u16string_view::npos) {
    // A bare name goes through the loader's search.
    path = win32::detail::NarrowText(lpLibFileName);
    if (IsSystemModule(path)) return ToModule(PlatformHandle());
  } else {
    if (!win32::posix_path(name, path)) return nullptr;
    // A relative path with folders would be taken from the current directory, which the
    // default search never uses.
    if (path.empty() || path.front() != '/') {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
  }
  // RTLD_NOW makes unresolved functions fail here rather than at their first call.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    SetLastError(LoaderErrorCode(dlerror()));
    return nullptr;
  }
  return ToModule(handle);
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
  if (hLibModule == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // LoadLibraryExW hands this handle out without raising its count, so there is nothing to give
  // back.
  if (ToHandle(hLibModule) == PlatformHandle()) return TRUE;
  if (dlclose(ToHandle(hLibModule)) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  if (hModule == nullptr || lpProcName == nullptr) {
    SetLastError(hModule == nullptr ? ERROR_MOD_NOT_FOUND : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Clears any older loader error.
  dlerror();
  void* symbol = dlsym(ToHandle(hModule), lpProcName);
  if (symbol == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

// The handle is borrowed: each reference dlopen takes is dropped again, so callers must not pass
// the result to FreeLibrary.
HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName) {
  if (lpModuleName == nullptr) {
    void* self = dlopen(nullptr, RTLD_LAZY);
    if (self != nullptr) dlclose(self);
    return ToModule(self);
  }
  const std::string name = win32::detail::NarrowText(lpModuleName);
  if (IsSystemModule(name)) return ToModule(PlatformHandle());
  // Finds only modules that are already loaded.
  void* handle = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  dlclose(handle);
  return ToModule(handle);
}

// Returns the length without the terminator, and cuts text that does not fit: "Hello" into a
// buffer of 4 gives "Hel" and 3.
int WINAPI LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
  if (lpBuffer == nullptr || cchBufferMax <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard lock(g_stringsLock);
  const auto found = g_strings.find({ToHandle(hInstance), uID});
  if (found == g_strings.end()) {
    // The buffer holds at least one unit, as checked above, so even a failed lookup leaves an
    // empty string.
    lpBuffer[0] = u'\0';
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  const size_t count = std::min(found->second.size(), static_cast<size_t>(cchBufferMax) - 1);
  std::memcpy(lpBuffer, found->second.data(), count * sizeof(char16_t));
  lpBuffer[count] = u'\0';
  return static_cast<int>(count);
}

namespace win32 {

// Replaces any text already stored for the same module and id.
void set_string_resource(HMODULE module, UINT id, const std::u16string& text) {
  std::lock_guard lock(g_stringsLock);
  g_strings[{ToHandle(module), id}] = text;
}

// Removing an id that was never set does nothing.
void remove_string_resource(HMODULE module, UINT id) {
  std::lock_guard lock(g_stringsLock);
  g_strings.erase({ToHandle(module), id});
}

}  // namespace win32
