/*
 * Turns a Windows error code into the system's message as UTF-8, or into an empty string when the
 * lookup fails.
 */
#include <mvkfl/string/string.h>

#include "util/win/system_text.h"

namespace mvkfl::process::detail {

std::string SystemText(DWORD code) {
  LPWSTR buffer = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                     nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&buffer), 0,
                     nullptr);
  if (length == 0 || buffer == nullptr) {
    if (buffer != nullptr) LocalFree(buffer);
    return {};
  }
  // The length leaves out the terminating null; the copy must come before the buffer is freed.
  std::u16string text(buffer, length);
  LocalFree(buffer);
  return string::Utf16ToUtf8(text);
}

std::string SystemText() { return SystemText(GetLastError()); }

}  // namespace mvkfl::process::detail
