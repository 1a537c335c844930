/*
 * Percent-encodes a URL segment into a string first, so that the size is known before the caller's
 * buffer is touched.
 */
#include <win32/shlwapi.h>

#include <cstring>
#include <string>

HRESULT WINAPI UrlEscapeA(LPCSTR pszUrl, LPSTR pszEscaped, LPDWORD pcchEscaped, DWORD dwFlags) {
  if (pszUrl == nullptr || pcchEscaped == nullptr || dwFlags != URL_ESCAPE_SEGMENT_ONLY) return E_INVALIDARG;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char* p = pszUrl; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    // '%' is not in the set, so existing escapes pass through unchanged. Bytes from 0x80 up are
    // escaped singly: UTF-8 "é" becomes %C3%A9.
    if (c <= 0x20 || c >= 0x7F || std::strchr("\"#<>[\\]^`{|}/?", c) != nullptr) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  // For "a b" a short buffer reports 6, with the terminator, but success reports 5, without it.
  if (pszEscaped == nullptr || *pcchEscaped < out.size() + 1) {
    *pcchEscaped = static_cast<DWORD>(out.size() + 1);
    return E_POINTER;
  }
  std::memcpy(pszEscaped, out.c_str(), out.size() + 1);
  *pcchEscaped = static_cast<DWORD>(out.size());
  return S_OK;
}
