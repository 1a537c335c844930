// Typed reads and writes of one registry value under a root key and a subkey path (narrow names
// and data, passed to the registry unchanged). An empty value name is the key's default value,
// an empty subkey the root key itself. Readers and writers throw std::runtime_error; Exists
// never throws.
#pragma once

#include <mvkfl/export.h>
#include <mvkfl/registry/reg_key.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mvkfl::registry {

MVKFL_API std::string GetString(const HKEY& root, const std::string& valueName, const std::string& subkey);
MVKFL_API std::vector<uint8_t> GetBinary(const HKEY& root, const std::string& valueName, const std::string& subkey);
MVKFL_API int GetInt32(const HKEY& root, const std::string& valueName, const std::string& subkey);
MVKFL_API long long GetInt64(const HKEY& root, const std::string& valueName, const std::string& subkey);
MVKFL_API std::vector<std::string> GetMultiString(const HKEY& root, const std::string& valueName,
                                                  const std::string& subkey);
MVKFL_API bool Exists(const HKEY& root, const std::string& valueName, const std::string& subkey);

// Writers create a missing subkey.
MVKFL_API void Set(const HKEY& root, const std::string& data, const std::string& valueName, const std::string& subkey);
MVKFL_API void SetExpanded(const HKEY& root, const std::string& data, const std::string& valueName,
                           const std::string& subkey);
MVKFL_API void Set(const HKEY& root, const std::vector<uint8_t>& data, const std::string& valueName,
                   const std::string& subkey);
MVKFL_API void Set(const HKEY& root, const std::vector<std::string>& data, const std::string& valueName,
                   const std::string& subkey);
MVKFL_API void Set(const HKEY& root, int data, const std::string& valueName, const std::string& subkey);
MVKFL_API void Set(const HKEY& root, long long data, const std::string& valueName, const std::string& subkey);

namespace detail {

// "a string", "an unexpanded string", ... for a value type (REG_*).
MVKFL_API std::string DescribeValueType(unsigned long type);
// "a string or unexpanded string", "binary data", ... for a read restriction (RRF_RT_*).
MVKFL_API std::string DescribeRestriction(unsigned long restriction);

// The value's bytes as stored (strings with their terminator).
MVKFL_API std::vector<uint8_t> GetValue(const HKEY& root, const std::string& subkey, const std::string& valueName,
                                        unsigned long restriction);
MVKFL_API void SetValue(const HKEY& root, const std::string& subkey, const std::string& valueName,
                        unsigned long type, const std::vector<uint8_t>& bytes);

}  // namespace detail

}  // namespace mvkfl::registry
