// Registry keys named by UTF-8 key paths (HKLM\SOFTWARE\Vendor\Product), with typed values.
//
// A path is a root name from a fixed table (HKEY_LOCAL_MACHINE or HKLM, HKEY_CURRENT_USER or HKCU,
// HKEY_CLASSES_ROOT or HKCR, HKEY_USERS or HKU, HKEY_CURRENT_CONFIG or HKCC; matched exactly),
// then backslash-separated subkeys. Paths with "..", with both '\' and '/' or with control
// characters are refused. Failures throw std::runtime_error.
#pragma once

#include <mvk/export.h>
#include <mvk/registry/key_access.h>
#include <mvk/registry/key_iterator.h>
#include <mvk/registry/recursive_key_iterator.h>
#include <mvk/registry/recursive_value_iterator.h>
#include <mvk/registry/registry_context.h>
#include <mvk/registry/value_iterator.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mvk::registry {

namespace detail {
struct KeyHandle;
}

class RegistryKey;

// Creates every missing component of path and opens the last for reading and writing.
MVK_HOSTKIT_API RegistryKey CreateKey(const RegistryContext& context, const std::string& path);
// Opens an existing key; never creates.
MVK_HOSTKIT_API RegistryKey OpenKey(const RegistryContext& context, const std::string& path, KeyAccess access);

class MVK_HOSTKIT_API RegistryKey {
 public:
  // Opens the key, creating it when it is missing, for reading and writing.
  RegistryKey(const RegistryContext& context, const std::string& path);
  // Copies open the other key's path again with its access.
  RegistryKey(const RegistryKey& other);
  RegistryKey& operator=(const RegistryKey& other);
  RegistryKey(RegistryKey&& other) noexcept;
  RegistryKey& operator=(RegistryKey&& other) noexcept;
  ~RegistryKey();

  // True when the key can be opened for reading; never throws.
  static bool KeyExists(const RegistryContext& context, const std::string& path);
  bool IsOpen() const noexcept;
  // Deletes this key (with recursive, its whole subtree); afterwards the key is not open, also
  // when the delete failed.
  void DeleteKey(bool recursive);

  // Value names are UTF-8; the empty name is the key's default value.
  bool ValueExists(const std::string& name) const;
  std::string ReadStringValue(const std::string& name) const;  // REG_EXPAND_SZ unexpanded
  int32_t ReadDWordValue(const std::string& name) const;
  int64_t ReadQWordValue(const std::string& name) const;
  std::vector<uint8_t> ReadBinaryValue(const std::string& name) const;
  std::vector<std::string> ReadMultiStringValue(const std::string& name) const;

  // Nothing when the key is not open or the value is missing or of another type.
  std::optional<std::string> TryReadStringValue(const std::string& name) const;
  std::optional<std::string> TryReadExpandedStringValue(const std::string& name) const;
  std::optional<int32_t> TryReadDWordValue(const std::string& name) const;
  std::optional<int64_t> TryReadQWordValue(const std::string& name) const;
  std::string ReadExpandedStringValueOr(const std::string& name, const std::string& fallback) const;

  void WriteStringValue(const std::string& name, const std::string& data);
  void WriteDWordValue(const std::string& name, int32_t data);
  void WriteQWordValue(const std::string& name, int64_t data);
  void WriteBinaryValue(const std::string& name, const std::vector<uint8_t>& data);
  void WriteMultiStringValue(const std::string& name, const std::vector<std::string>& data);
  void DeleteValue(const std::string& name);

  // Snapshots of the subkeys and values; each call reads the key anew.
  KeyIterator begin_keys() const;
  KeyIterator end_keys() const;
  ValueIterator begin_values() const;
  ValueIterator end_values() const;
  recursive_key_iterator begin_recursive_keys() const;
  recursive_key_iterator end_recursive_keys() const;
  recursive_value_iterator begin_recursive_values() const;
  recursive_value_iterator end_recursive_values() const;

 private:
  friend RegistryKey CreateKey(const RegistryContext& context, const std::string& path);
  friend RegistryKey OpenKey(const RegistryContext& context, const std::string& path, KeyAccess access);
  explicit RegistryKey(std::unique_ptr<detail::KeyHandle> handle);

  RegistryContext context_;
  std::unique_ptr<detail::KeyHandle> handle_;
};

}  // namespace mvk::registry
