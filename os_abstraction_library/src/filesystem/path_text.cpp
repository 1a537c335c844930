/*
 * Converts path text between UTF-16 and two other forms: UTF-32 wide strings and the raw bytes of
 * file names. Bytes that are not UTF-8 are carried through UTF-16 as lone low surrogates, and
 * NameBytes turns them back, so such names survive the round trip.
 */
#include "filesystem/path_text.h"

#include <mvk/string/utf.h>

namespace mvk::filesystem::detail {
namespace {

void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    // U+1F600 leaves 0xF600 here; its upper bits give 0xD83D and its lower ten 0xDE00.
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  }
}

bool IsHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

std::u16string Utf32ToUtf16(std::wstring_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (wchar_t w : text) {
    const auto cp = static_cast<char32_t>(w);
    AppendUtf16(out, cp > 0x10FFFF ? char32_t{0xFFFD} : cp);
  }
  return out;
}

std::wstring Utf16ToUtf32(std::u16string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a complete pair is joined; a lone surrogate passes through as its own value.
    if (IsHigh(text[i]) && i + 1 < text.size() && IsLow(text[i + 1])) {
      out += static_cast<wchar_t>(0x10000 + ((text[i] - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else {
      out += static_cast<wchar_t>(text[i]);
    }
  }
  return out;
}

std::u16string NameToUtf16(std::string_view bytes) {
  std::u16string out;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  while (i < bytes.size()) {
    const size_t valid = string::detail::ScanUtf8(p + i, bytes.size() - i, string::detail::ScanMode::Offset);
    out += string::Utf8ToUtf16(std::string(bytes.substr(i, valid)));
    i += valid;
    // Byte 0xE9 becomes 0xDCE9. Taking one byte at a time also guarantees progress when the valid
    // stretch is empty.
    if (i < bytes.size()) out += static_cast<char16_t>(0xDC00 + p[i++]);  // not UTF-8: kept as its byte
  }
  return out;
}

std::string NameBytes(std::u16string_view text) {
  std::string out;
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (IsHigh(text[i]) && i + 1 < text.size() && IsLow(text[i + 1])) {
      // U+1F4A9 is 0xD83D 0xDCA9; without this skip its low half would be written as byte 0xA9.
      ++i;  // a pair, even when its low half looks like an escaped byte
    } else if (text[i] >= 0xDC80 && text[i] <= 0xDCFF) {
      // Text before the escaped byte is converted first to keep the order; the run then restarts
      // after it.
      out += string::Utf16ToUtf8(std::u16string(text.substr(run, i - run)));
      out += static_cast<char>(text[i] - 0xDC00);
      run = i + 1;
    }
  }
  out += string::Utf16ToUtf8(std::u16string(text.substr(run)));
  return out;
}

}  // namespace mvk::filesystem::detail
