/*
 * Expands %NAME% references in UTF-16 text from the process environment. ExpandEnvironment cuts
 * the text at pairs of percent signs and asks LookUp for each name between them, with Narrow and
 * Widen converting on the way in and out. ExpandEnvironmentStringsW wraps that in the Windows
 * convention of a caller's buffer, a size and a last-error code.
 */
#include "registry/environment.h"

#include <win32/errors.h>
#include <win32/winreg.h>

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "registry/text.h"

extern char** environ;

namespace win32::registry {
namespace {

// Windows variable names ignore case; the exact spelling wins when both exist here.
const char* LookUp(const std::string& name) {
  if (name.empty() || name.find('=') != std::string::npos) return nullptr;
  if (const char* value = std::getenv(name.c_str())) return value;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    // The '=' test demands a match of the whole name: "path" matches "PATH=/bin", whose index 4 is
    // '=', but not "PATHEXT=x", whose index 4 is 'E'.
    if (strncasecmp(*entry, name.c_str(), name.size()) == 0 && (*entry)[name.size()] == '=')
      return *entry + name.size() + 1;
  }
  return nullptr;
}

}  // namespace

std::u16string ExpandEnvironment(const std::u16string& text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find(u'%', i);
    if (open == std::u16string::npos) break;
    const size_t close = text.find(u'%', open + 1);
    if (close == std::u16string::npos) break;
    out.append(text, i, open - i);
    const std::u16string name = text.substr(open + 1, close - open - 1);
    if (const char* value = LookUp(Narrow(name))) {
      out += Widen(value, std::strlen(value));
      i = close + 1;
    } else {
      // An unknown name stays as written; its closing '%' may open the next reference.
      out.append(text, open, close - open);
      // With NO unset, "%NO%HOME%" first yields "%NO"; the scan then restarts at the second '%'
      // and finds HOME.
      i = close;
    }
  }
  out.append(text, i, std::u16string::npos);
  return out;
}

}  // namespace win32::registry

DWORD WINAPI ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize) {
  if (lpSrc == nullptr || (lpDst == nullptr && nSize != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  try {
    const std::u16string out = win32::registry::ExpandEnvironment(lpSrc);
    if (out.size() + 1 > 0xFFFFFFFFu) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    const auto needed = static_cast<DWORD>(out.size() + 1);
    // The count includes the terminator, so a 3-unit result needs 4. With nSize 3 the buffer stays
    // untouched and the returned 4 tells the caller what to allocate.
    if (needed <= nSize) {
      std::memcpy(lpDst, out.data(), out.size() * sizeof(char16_t));
      lpDst[out.size()] = u'\0';
    }
    return needed;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}
