#include "registry/key_handle.h"

#include <mvk/string/utf.h>

#include <stdexcept>

#include "registry/key_path.h"

namespace mvk::registry::detail {
namespace {

// KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE
constexpr REGSAM kReadWrite = 0x2001F;

REGSAM MaskFor(KeyAccess access) {
  const bool read = (access & KeyAccess::Read) == KeyAccess::Read;
  const bool write = (access & KeyAccess::Write) == KeyAccess::Write;
  // The combined case must come first: either single test below would also match it and drop the
  // other right.
  if (read && write) return kReadWrite;
  if (read) return KEY_READ;
  if (write) return KEY_WRITE;
  throw std::runtime_error("Invalid KeyAccess: at least Read or Write must be requested");
}

std::unique_ptr<KeyHandle> MakeHandle(HKEY key, const std::string& path, KeyAccess access) {
  ScopedKey owned(key);
  return std::unique_ptr<KeyHandle>(new KeyHandle{std::move(owned), path, access, std::make_shared<KeySnapshots>()});
}

}  // namespace

std::unique_ptr<KeyHandle> OpenOrCreateKey(const std::string& path) {
  const KeyPathParts parts = SplitKeyPath(path);
  const std::u16string subkey = mvk::string::Utf8ToUtf16(parts.subkey);
  HKEY key = nullptr;
  LONG status = RegOpenKeyExW(parts.root, subkey.c_str(), 0, kReadWrite, &key);
  // Any failure to open leads here, not just a missing key, and the status reported is then the
  // one from the create call.
  if (status != ERROR_SUCCESS)
    status = RegCreateKeyExW(parts.root, subkey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, kReadWrite, nullptr,
                             &key, nullptr);
  if (status != ERROR_SUCCESS) ThrowRegistryError("Failed to open or create registry key", path, status);
  return MakeHandle(key, path, KeyAccess::Read | KeyAccess::Write);
}

std::unique_ptr<KeyHandle> CreateKeyChain(const std::string& path) {
  const KeyPathParts parts = SplitKeyPath(path);
  HKEY key = nullptr;
  // A bare root has no components, so the loop below would not run and there would be no key to
  // return.
  if (parts.subkey.empty()) {
    const LONG status = RegOpenKeyExW(parts.root, nullptr, 0, kReadWrite, &key);
    if (status != ERROR_SUCCESS) ThrowRegistryError("Failed to open registry key", path, status);
    return MakeHandle(key, path, KeyAccess::Read | KeyAccess::Write);
  }
  const std::u16string subkey = mvk::string::Utf8ToUtf16(parts.subkey);
  ScopedKey current;  // closes each intermediate handle as the walk moves on
  // The root is only borrowed and is not put into current, so the walk does not close it.
  HKEY parent = parts.root;
  size_t start = 0;
  // For "Software\A\B" start takes the values 0, 9 and 11, giving three components, and then 13,
  // past the size of 12. A trailing backslash adds no component.
  while (start < subkey.size()) {
    size_t end = subkey.find(u'\\', start);
    if (end == std::u16string::npos) end = subkey.size();
    const std::u16string component = subkey.substr(start, end - start);
    const LONG status = RegCreateKeyExW(parent, component.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, kReadWrite,
                                        nullptr, &key, nullptr);
    // Throwing closes the handle in current, but keys already created by earlier rounds stay in
    // the registry.
    if (status != ERROR_SUCCESS) ThrowRegistryError("Failed to create registry key", path, status);
    // The previous parent is closed only now, after the child was created through it.
    current.reset(key);
    parent = key;
    start = end + 1;
  }
  // Ownership moves to the result; with get() the key would be closed twice.
  return MakeHandle(current.release(), path, KeyAccess::Read | KeyAccess::Write);
}

std::unique_ptr<KeyHandle> OpenKeyWithAccess(const std::string& path, KeyAccess access) {
  const KeyPathParts parts = SplitKeyPath(path);
  // Worked out before the registry is touched, so an access value with neither right throws
  // without opening anything.
  const REGSAM mask = MaskFor(access);
  const std::u16string subkey = mvk::string::Utf8ToUtf16(parts.subkey);
  HKEY key = nullptr;
  const LONG status = RegOpenKeyExW(parts.root, subkey.c_str(), 0, mask, &key);
  if (status != ERROR_SUCCESS) ThrowRegistryError("Failed to open registry key", path, status);
  return MakeHandle(key, path, access);
}

// Returns just the owned handle, without the path and access that a KeyHandle records.
ScopedKey OpenKeyForRead(const std::string& path) {
  const KeyPathParts parts = SplitKeyPath(path);
  const std::u16string subkey = mvk::string::Utf8ToUtf16(parts.subkey);
  HKEY key = nullptr;
  const LONG status = RegOpenKeyExW(parts.root, subkey.empty() ? nullptr : subkey.c_str(), 0, KEY_READ, &key);
  if (status != ERROR_SUCCESS) ThrowRegistryError("Failed to open registry key", path, status);
  return ScopedKey(key);
}

}  // namespace mvk::registry::detail
