// Conversions between the wide texts of the calls and this machine's UTF-8.
#pragma once

#include <win32/stringapiset.h>

#include <string>

namespace win32::detail {

// A NUL-terminated wide text as UTF-8; ill-formed UTF-16 becomes U+FFFD.
inline std::string NarrowText(LPCWSTR text) {
  if (text == nullptr || *text == u'\0') return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.resize(static_cast<size_t>(size) - 1);
  return out;
}

// UTF-8 as a wide text; ill-formed UTF-8 becomes U+FFFD.
inline std::u16string WideText(const std::string& text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::u16string out(static_cast<size_t>(size > 0 ? size : 0), u'\0');
  if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

}  // namespace win32::detail
