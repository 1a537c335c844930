// Reading raw value data and decoding string lists.
#pragma once

#include <win32/errors.h>
#include <win32/winreg.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mvk::registry::detail {

// The value's type and exactly its stored bytes (a size query, then a read; again when the
// value grew in between).
LONG QueryValueBytes(HKEY key, const std::u16string& name, DWORD* type, std::vector<uint8_t>* data);

// The whole UTF-16 units of a byte buffer.
std::u16string UnitsOf(const uint8_t* data, size_t size);
inline std::u16string UnitsOf(const std::vector<uint8_t>& data) { return UnitsOf(data.data(), data.size()); }

// Strings one after another, each up to its NUL, stopping at the first empty one or at the end.
std::vector<std::string> ParseMultiString(const std::u16string& units);

}  // namespace mvk::registry::detail
