/*
 * Answers two known folder ids with a path taken from the environment or a fixed default, and
 * returns it as wide text in memory the caller must free with CoTaskMemFree.
 */
#include <win32/errors.h>
#include <win32/knownfolders.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "wide_text.h"

namespace {

bool SameId(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

constexpr HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002);
constexpr HRESULT kInvalidArgument = static_cast<HRESULT>(0x80070057);
constexpr HRESULT kOutOfMemory = static_cast<HRESULT>(0x8007000E);

std::string FolderFromEnvironment(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  // A variable set to nothing counts as unset.
  return value != nullptr && *value != '\0' ? value : fallback;
}

}  // namespace

HRESULT WINAPI SHGetKnownFolderPath(REFKNOWNFOLDERID rfid, DWORD dwFlags, HANDLE hToken, PWSTR* ppszPath) {
  // The result is nulled next, so later failures leave the caller a null pointer.
  if (ppszPath == nullptr) return kInvalidArgument;
  *ppszPath = nullptr;
  if (dwFlags != 0 || hToken != nullptr) return kInvalidArgument;
  std::string folder;
  if (SameId(rfid, FOLDERID_ProgramFiles)) {
    folder = FolderFromEnvironment("ProgramFiles", "/opt");
  } else if (SameId(rfid, FOLDERID_ProgramData)) {
    folder = FolderFromEnvironment("ProgramData", "/var/opt");
  } else {
    return kFileNotFound;
  }
  const std::u16string wide = win32::detail::WideText(folder);
  // One extra unit holds the terminator, which the copy below includes.
  auto* copy = static_cast<PWSTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(char16_t)));
  if (copy == nullptr) return kOutOfMemory;
  std::memcpy(copy, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
  *ppszPath = copy;
  return S_OK;
}

// malloc(0) may return null, which would look like running out of memory.
LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb == 0 ? 1 : cb); }

void WINAPI CoTaskMemFree(LPVOID pv) { std::free(pv); }
