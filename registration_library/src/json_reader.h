// Shared reading discipline of the records' JSON forms.
#pragma once

#include <nlohmann/json.hpp>

#include <exception>
#include <stdexcept>
#include <string>

namespace mvkreg::detail {

// Runs read on a copy of record and stores it only when read succeeds, so a failed read leaves
// the caller's record as it was. Any failure becomes std::runtime_error(prefix + what + "'").
template <typename Record, typename Read>
void ReadRecord(const char* prefix, Record& record, Read read) {
  try {
    Record copy = record;
    read(copy);
    record = std::move(copy);
  } catch (const std::exception& error) {
    throw std::runtime_error(std::string(prefix) + error.what() + "'");
  }
}

// Reads key into target when the object has it; leaves target alone otherwise.
inline void ReadOptional(const nlohmann::json& j, const char* key, std::string& target) {
  if (j.contains(key)) target = j.at(key).get<std::string>();
}

}  // namespace mvkreg::detail
