// Conversions between the path's UTF-16 text and the other text forms it is built from.
#pragma once

#include <string>
#include <string_view>

namespace mvk::filesystem::detail {

// UTF-32 (the platform's wchar_t) to UTF-16; values above U+10FFFF become U+FFFD.
std::u16string Utf32ToUtf16(std::wstring_view text);
// UTF-16 to UTF-32; an unpaired surrogate stays as its own value.
std::wstring Utf16ToUtf32(std::u16string_view text);

// File-name bytes to UTF-16: well-formed UTF-8 is decoded, every other byte b becomes the
// lone surrogate DC00+b, so any name survives the trip back through NameBytes.
std::u16string NameToUtf16(std::string_view bytes);
std::string NameBytes(std::u16string_view text);

}  // namespace mvk::filesystem::detail
