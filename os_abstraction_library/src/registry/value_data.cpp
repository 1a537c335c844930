/*
 * Reads raw value bytes from the registry and turns byte buffers into UTF-16 text and string
 * lists.
 */
#include "registry/value_data.h"

#include <mvk/string/utf.h>

#include <cstring>

namespace mvk::registry::detail {
namespace {

// Another writer may keep growing the value; give up after a few rounds with its status.
constexpr int kReadAttempts = 8;

}  // namespace

LONG QueryValueBytes(HKEY key, const std::u16string& name, DWORD* type, std::vector<uint8_t>* data) {
  LONG status = ERROR_MORE_DATA;
  for (int attempt = 0; attempt < kReadAttempts && status == ERROR_MORE_DATA; ++attempt) {
    DWORD size = 0;
    status = RegQueryValueExW(key, name.c_str(), nullptr, type, nullptr, &size);
    if (status != ERROR_SUCCESS) return status;
    data->assign(size, 0);
    // Nothing is left to read, and an empty vector may have a null data pointer, which would make
    // the second call another size query.
    if (size == 0) return ERROR_SUCCESS;
    status = RegQueryValueExW(key, name.c_str(), nullptr, type, data->data(), &size);
    // The value may have shrunk since the size query.
    if (status == ERROR_SUCCESS) data->resize(size);
  }
  return status;
}

std::u16string UnitsOf(const uint8_t* data, size_t size) {
  // An odd last byte is dropped: 5 bytes give 2 units.
  std::u16string units(size / 2, u'\0');
  if (!units.empty()) std::memcpy(units.data(), data, units.size() * sizeof(char16_t));
  return units;
}

std::vector<std::string> ParseMultiString(const std::u16string& units) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < units.size()) {
    size_t end = units.find(u'\0', start);
    // Accepts a last string without a NUL; start then passes the end and the loop stops.
    if (end == std::u16string::npos) end = units.size();
    if (end == start) break;
    out.push_back(mvk::string::Utf16ToUtf8(units.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

}  // namespace mvk::registry::detail
