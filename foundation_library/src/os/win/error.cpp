/*
 * Turns a Windows error code into the system's message text, as UTF-16 or UTF-8, with a fallback
 * that names the code.
 */
#include <mvkfl/os/error.h>
#include <mvkfl/string/string.h>

#include <win32/windows.h>

namespace mvkfl::os {

std::u16string GetErrMsgW(unsigned code) {
  LPWSTR buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in buffer, hence the
  // cast and LocalFree. IGNORE_INSERTS leaves placeholders alone, as no arguments are passed.
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                     nullptr, code, LANG_USER_DEFAULT, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) {
    if (buffer != nullptr) LocalFree(buffer);
    return string::Utf8ToUtf16("Unknown error: could not format error code - '" + std::to_string(code) + "'");
  }
  std::u16string text(buffer, length);
  LocalFree(buffer);
  while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r')) text.pop_back();
  return text;
}

std::string GetErrMsg(unsigned code) { return string::Utf16ToUtf8(GetErrMsgW(code)); }

}  // namespace mvkfl::os
