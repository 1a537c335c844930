/*
 * Copies a key's subkey names or its decoded values into vectors, so that iterators can work
 * without further registry calls. Both functions ask the key for its entry count and largest
 * sizes, allocate buffers once and then enumerate by index. The result is complete or an
 * exception: one failed call or undecodable value discards the entries gathered so far. Values
 * pass through Decode, which picks the variant alternative for their type.
 */
#include "registry/snapshot.h"

#include <mvk/string/utf.h>

#include <cstring>
#include <stdexcept>

#include "registry/key_path.h"
#include "registry/value_data.h"

namespace mvk::registry::detail {
namespace {

// A number of exactly the width of the variant's alternative I.
template <size_t I>
void DecodeFixed(ValueEntry& entry, ValueType type, const uint8_t* data, DWORD size, const char* sizeError) {
  std::variant_alternative_t<I, decltype(ValueEntry::data)> value;
  // The sizes must match exactly, since the copy below reads sizeof value bytes from data.
  if (size != sizeof value) throw std::runtime_error(sizeError);
  std::memcpy(&value, data, sizeof value);
  entry.type = type;
  entry.data.emplace<I>(value);
}

// The emplace indices follow the order of the alternatives in ValueEntry::data: 0 text, 1 DWORD, 2
// QWORD, 3 bytes, 4 string list. Reordering them means changing the numbers here.
ValueEntry Decode(std::string name, DWORD type, const uint8_t* data, DWORD size) {
  ValueEntry entry;
  entry.name = std::move(name);
  switch (type) {
    case REG_SZ:
    // Both string types become ValueType::String, and variables are not expanded.
    case REG_EXPAND_SZ: {
      std::u16string text = UnitsOf(data, size);
      // Trailing terminators go; embedded NULs stay.
      while (!text.empty() && text.back() == u'\0') text.pop_back();
      entry.type = ValueType::String;
      entry.data.emplace<0>(mvk::string::Utf16ToUtf8(text));
      break;
    }
    case REG_DWORD:
      DecodeFixed<1>(entry, ValueType::DWord, data, size, "Invalid DWORD registry value size");
      break;
    case REG_QWORD:
      DecodeFixed<2>(entry, ValueType::QWord, data, size, "Invalid QWORD registry value size");
      break;
    case REG_BINARY:
      entry.type = ValueType::Binary;
      entry.data.emplace<3>(data, data + size);
      break;
    case REG_MULTI_SZ: {
      entry.type = ValueType::MultiString;
      entry.data.emplace<4>(ParseMultiString(UnitsOf(data, size)));
      break;
    }
    default:
      // Reached by REG_NONE, for example; recursive_value_iterator then skips the whole key.
      throw std::runtime_error("Unsupported registry value type for enumeration");
  }
  return entry;
}

}  // namespace

std::vector<std::string> SnapshotSubkeyNames(HKEY key, const std::string& path) {
  DWORD count = 0, longest = 0;
  LONG status = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count, &longest, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
  if (status != ERROR_SUCCESS) ThrowRegistryError("Failed to query registry key", path, status);
  std::vector<std::string> names;
  names.reserve(count);
  // The reported maximum leaves out the terminating NUL: with a longest name of 4 units the buffer
  // needs 5.
  std::u16string buffer(static_cast<size_t>(longest) + 1, u'\0');
  for (DWORD i = 0; i < count; ++i) {
    // In and out: the call replaces the capacity with the length of the name, so it must be set
    // anew for each entry.
    DWORD length = longest + 1;
    status = RegEnumKeyExW(key, i, buffer.data(), &length, nullptr, nullptr, nullptr, nullptr);
    // A subkey removed or a longer name added since the count was taken can end up here, and the
    // snapshot fails instead of being cut short.
    if (status != ERROR_SUCCESS) ThrowRegistryError("Failed to enumerate registry subkeys", path, status);
    names.push_back(mvk::string::Utf16ToUtf8(buffer.substr(0, length)));
  }
  return names;
}

std::vector<ValueEntry> SnapshotValues(HKEY key, const std::string& path) {
  DWORD count = 0, longestName = 0, largestData = 0;
  LONG status = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &longestName,
                                 &largestData, nullptr, nullptr);
  if (status != ERROR_SUCCESS) ThrowRegistryError("Failed to query registry key", path, status);
  std::vector<ValueEntry> values;
  values.reserve(count);
  std::u16string name(static_cast<size_t>(longestName) + 1, u'\0');
  // At least one byte, so that data() is not null when the key's values are all empty.
  std::vector<uint8_t> data(largestData > 0 ? largestData : 1);
  for (DWORD i = 0; i < count; ++i) {
    DWORD nameLength = longestName + 1;
    // Also in and out: capacity before the call, stored size after it. Decode must get this size,
    // as the buffer may hold leftovers of earlier values.
    DWORD dataSize = static_cast<DWORD>(data.size());
    DWORD type = REG_NONE;
    status = RegEnumValueW(key, i, name.data(), &nameLength, nullptr, &type, data.data(), &dataSize);
    if (status != ERROR_SUCCESS) ThrowRegistryError("Failed to enumerate registry values", path, status);
    values.push_back(
        Decode(nameLength ? mvk::string::Utf16ToUtf8(name.substr(0, nameLength)) : std::string(), type, data.data(),
               dataSize));
  }
  return values;
}

// Created on first use and then shared, so default iterators need no vector of their own.
const std::shared_ptr<const std::vector<std::string>>& EmptyKeySnapshot() {
  static const std::shared_ptr<const std::vector<std::string>> empty = std::make_shared<std::vector<std::string>>();
  return empty;
}

const std::shared_ptr<const std::vector<ValueEntry>>& EmptyValueSnapshot() {
  static const std::shared_ptr<const std::vector<ValueEntry>> empty = std::make_shared<std::vector<ValueEntry>>();
  return empty;
}

// Data counts as well as name and type, so snapshots taken before and after a value changed
// differ.
bool SameEntry(const ValueEntry& a, const ValueEntry& b) {
  return a.name == b.name && a.type == b.type && a.data == b.data;
}

}  // namespace mvk::registry::detail

