// WinHttpCrackUrl on any UTF-16 text: every component it reports lies inside the text.
#include <win32/winhttp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// Reads the input as UTF-16 units, has WinHttpCrackUrl split them, and aborts if an accepted URL
// breaks a rule on ranges, host, port or scheme. A refused URL ends the run normally.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Halving drops an odd last byte: 5 bytes give 2 units.
  std::u16string url(size / 2, u'\0');
  std::memcpy(url.data(), data, url.size() * 2);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  // A length of -1 beside a null pointer requests a pointer into the URL itself, so no component
  // needs a buffer.
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUserNameLength = parts.dwPasswordLength =
      parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) return 0;
  const char16_t* begin = url.data();
  const char16_t* end = url.data() + url.size();
  // Comparing n with the room left avoids forming p + n, which could pass the end; with 10 units
  // and p at 7, n may be at most 3.
  const auto inside = [&](const char16_t* p, DWORD n) { return p >= begin && p <= end && n <= end - p; };
  if (!inside(parts.lpszScheme, parts.dwSchemeLength) || !inside(parts.lpszHostName, parts.dwHostNameLength) ||
      !inside(parts.lpszUserName, parts.dwUserNameLength) || !inside(parts.lpszPassword, parts.dwPasswordLength) ||
      !inside(parts.lpszUrlPath, parts.dwUrlPathLength) || !inside(parts.lpszExtraInfo, parts.dwExtraInfoLength))
    std::abort();
  if (parts.dwHostNameLength == 0 || parts.nPort == 0) std::abort();
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) std::abort();
  return 0;
}
