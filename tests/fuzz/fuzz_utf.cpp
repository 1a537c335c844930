// hostkit's UTF-8 and UTF-16 conversion and validation on any bytes: the fast validator agrees
// with a plain one, and whatever converts comes back unchanged.
#include <mvk/string/utf.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// One code point at a time, by the definition: shortest form, no surrogates, at most U+10FFFF.
bool PlainValid(const unsigned char* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    size_t length;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + length > n) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool valid = mvk::string::IsValidUtf8(text);
  if (valid != PlainValid(data, size)) std::abort();
  namespace d = mvk::string::detail;
  for (d::Utf8Validator v : {d::Utf8Validator::Scalar, d::Utf8Validator::Avx2, d::Utf8Validator::Avx512})
    if (d::Utf8ValidatorAvailable(v) && d::ValidateUtf8With(v, data, size) != valid) std::abort();
  try {
    const std::u16string wide = mvk::string::Utf8ToUtf16(text);
    if (!valid || mvk::string::Utf16ToUtf8(wide) != text) std::abort();
  } catch (const std::runtime_error&) {
    if (valid) std::abort();
  }

  // The same bytes as UTF-16 units: always valid UTF-8 out (a lone surrogate becomes U+FFFD), and
  // well-formed units come back unchanged.
  std::u16string units(size / 2, u'\0');
  if (!units.empty()) std::memcpy(units.data(), data, units.size() * 2);
  bool wellFormed = true;
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF)
      ++i;
    else if (u >= 0xD800 && u <= 0xDFFF)
      wellFormed = false;
  }
  try {
    const std::string narrow = mvk::string::Utf16ToUtf8(units);
    if (!PlainValid(reinterpret_cast<const unsigned char*>(narrow.data()), narrow.size())) std::abort();
    if (wellFormed && mvk::string::Utf8ToUtf16(narrow) != units) std::abort();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
