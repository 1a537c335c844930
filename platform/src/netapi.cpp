/*
 * Looks a local account up in the password database and returns it as a user information record of
 * level 0 or 10. The record is one LocalAlloc block, with the text pointers first and the texts
 * they point to behind them, so a single NetApiBufferFree releases it.
 */
#include <win32/errors.h>
#include <win32/lmaccess.h>

#include <cstring>
#include <pwd.h>
#include <string>
#include <vector>

#include "wide_text.h"

namespace {

constexpr size_t Align(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

}  // namespace

NET_API_STATUS WINAPI NetUserGetInfo(LPCWSTR servername, LPCWSTR username, DWORD level, LPBYTE* bufptr) {
  if (username == nullptr || bufptr == nullptr) return ERROR_INVALID_PARAMETER;
  if (servername != nullptr && *servername != u'\0') return ERROR_BAD_NETPATH;  // remote servers
  if (level != 0 && level != 10) return ERROR_INVALID_LEVEL;
  const std::string name = win32::detail::NarrowText(username);
  // The strings in the passwd entry point into this buffer, so it has to live until they have been
  // converted.
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (name.empty() || ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr)
    return NERR_UserNotFound;
  // Only the part before the first comma becomes the full name: "Build Agent,Room 4" gives "Build
  // Agent". Without a comma, find returns npos and substr keeps the whole text.
  const std::string gecos = found->pw_gecos != nullptr ? found->pw_gecos : "";
  const std::u16string texts[] = {win32::detail::WideText(found->pw_name), u"", u"",
                                  win32::detail::WideText(gecos.substr(0, gecos.find(',')))};
  // Level 0 takes just the name from the front of texts; level 10 takes all four, in the order of
  // its fields.
  const size_t count = level == 0 ? 1 : 4;
  const size_t fixed = Align(level == 0 ? sizeof(USER_INFO_0) : sizeof(USER_INFO_10));
  size_t bytes = fixed;
  for (size_t i = 0; i < count; ++i) bytes += Align((texts[i].size() + 1) * sizeof(WCHAR));
  auto* block = static_cast<unsigned char*>(LocalAlloc(LMEM_ZEROINIT, bytes));
  if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  // USER_INFO_0 and USER_INFO_10 are both arrays of text pointers.
  auto* fields = reinterpret_cast<LPWSTR*>(block);
  unsigned char* cursor = block + fixed;
  for (size_t i = 0; i < count; ++i) {
    fields[i] = reinterpret_cast<LPWSTR>(cursor);
    std::memcpy(cursor, texts[i].c_str(), (texts[i].size() + 1) * sizeof(WCHAR));
    cursor += Align((texts[i].size() + 1) * sizeof(WCHAR));
  }
  *bufptr = block;
  return NERR_Success;
}

NET_API_STATUS WINAPI NetApiBufferFree(LPVOID Buffer) {
  LocalFree(Buffer);
  return NERR_Success;
}
