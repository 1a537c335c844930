// UTF-8 / UTF-16 for the registry's narrow calls and seeding; invalid input becomes U+FFFD.
#pragma once

#include <win32/stringapiset.h>

#include <climits>
#include <string>

namespace win32::registry {

// A UTF-8 sequence never gives more UTF-16 units than it has bytes, so n units are enough and one
// call does the work. The string is then cut to the count returned.
inline std::u16string Widen(const char* s, size_t n) {
  if (n == 0 || n > INT_MAX) return {};
  std::u16string out(n, u'\0');
  const int count = MultiByteToWideChar(CP_UTF8, 0, s, static_cast<int>(n), out.data(), static_cast<int>(n));
  out.resize(count > 0 ? static_cast<size_t>(count) : 0);
  return out;
}
inline std::u16string Widen(const std::string& s) { return Widen(s.data(), s.size()); }

// One UTF-16 unit takes at most three UTF-8 bytes, as a surrogate pair gives four bytes for two
// units. The INT_MAX / 3 limit keeps n * 3 within an int.
inline std::string Narrow(const char16_t* s, size_t n) {
  if (n == 0 || n > INT_MAX / 3) return {};
  std::string out(n * 3, '\0');
  const int count = WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(n), out.data(),
                                        static_cast<int>(out.size()), nullptr, nullptr);
  out.resize(count > 0 ? static_cast<size_t>(count) : 0);
  return out;
}
inline std::string Narrow(const std::u16string& s) { return Narrow(s.data(), s.size()); }

}  // namespace win32::registry
