// What the registry iterators yield.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace mvk::registry {

// The kind of an enumerated value; it equals the index of ValueEntry::data's alternative.
enum class ValueType : uint32_t { String = 0, DWord = 1, QWord = 2, Binary = 3, MultiString = 4 };

struct KeyEntry {
  std::string name;
};

struct ValueEntry {
  std::string name;  // empty for the key's default value
  ValueType type = ValueType::String;
  std::variant<std::string, int32_t, int64_t, std::vector<uint8_t>, std::vector<std::string>> data;
};

struct RecursiveKeyEntry {
  std::string path;  // the root path as the caller spelled it, then "\" and each name down to the key
};

struct RecursiveValueEntry {
  std::string keyPath;
  ValueEntry value;
};

}  // namespace mvk::registry
