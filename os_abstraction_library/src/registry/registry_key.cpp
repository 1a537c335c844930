// Opening, copying and deleting keys.
#include <mvk/registry/registry_key.h>
#include <mvk/string/utf.h>

#include <stdexcept>

#include "registry/key_handle.h"
#include "registry/key_path.h"

namespace mvk::registry {

using detail::KeyHandle;

RegistryKey CreateKey(const RegistryContext&, const std::string& path) {
  detail::CheckKeyPath(path);
  return RegistryKey(detail::CreateKeyChain(path));
}

RegistryKey OpenKey(const RegistryContext&, const std::string& path, KeyAccess access) {
  detail::CheckKeyPath(path);
  return RegistryKey(detail::OpenKeyWithAccess(path, access));
}

RegistryKey::RegistryKey(std::unique_ptr<KeyHandle> handle) : handle_(std::move(handle)) {}

// Unlike OpenKey, this creates the key when it is missing, and unlike CreateKey it tries to open
// it first.
RegistryKey::RegistryKey(const RegistryContext&, const std::string& path) {
  detail::CheckKeyPath(path);
  handle_ = detail::OpenOrCreateKey(path);
}

// A copy opens its own handle by path with the source's access, so it can fail where a move
// cannot. Copying a key that is not open gives another one.
RegistryKey::RegistryKey(const RegistryKey& other)
    : handle_(other.handle_ ? detail::OpenKeyWithAccess(other.handle_->path, other.handle_->access) : nullptr) {}

RegistryKey& RegistryKey::operator=(const RegistryKey& other) {
  if (this == &other) return *this;
  // The new handle is opened before the old one is replaced, so a throw leaves this object
  // unchanged.
  handle_ = other.handle_ ? detail::OpenKeyWithAccess(other.handle_->path, other.handle_->access) : nullptr;
  return *this;
}

// The source is left not open.
RegistryKey::RegistryKey(RegistryKey&& other) noexcept : handle_(std::move(other.handle_)) {}

RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept {
  if (this != &other) handle_ = std::move(other.handle_);
  return *this;
}

RegistryKey::~RegistryKey() = default;

// Never throws a std::exception: a malformed path, an unknown root name or a failed open for
// reading gives false, whatever the cause.
bool RegistryKey::KeyExists(const RegistryContext&, const std::string& path) {
  try {
    detail::CheckKeyPath(path);
    // Without a backslash find returns npos, and substr then takes the whole path as the root
    // name.
    const size_t slash = path.find('\\');
    if (!detail::RootKeyFromName(path.substr(0, slash))) return false;
    detail::OpenKeyForRead(path);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool RegistryKey::IsOpen() const noexcept { return handle_ != nullptr; }

void RegistryKey::DeleteKey(bool recursive) {
  if (!handle_ || handle_->path.empty()) throw std::runtime_error("Invalid registry key");
  // A copy, because resetting handle_ below destroys the original and the last error message still
  // needs the path.
  const std::string path = handle_->path;
  const size_t first = path.find('\\');
  if (first == std::string::npos) throw std::runtime_error("Cannot delete predefined registry root");
  const size_t last = path.rfind('\\');
  // Needs two separate backslashes, so direct children of a root are refused. In
  // HKEY_CURRENT_USER\Software\App they are at 17 and 26, the parent is HKEY_CURRENT_USER\Software
  // and the name is App; HKEY_CURRENT_USER\App has just the one at 17 and throws.
  if (last <= first || last + 1 == path.size()) throw std::runtime_error("Invalid registry key path");
  const std::string parentPath = path.substr(0, last);
  const std::u16string name = mvk::string::Utf8ToUtf16(path.substr(last + 1));
  const detail::KeyPathParts parent = detail::SplitKeyPath(parentPath);
  const std::u16string parentSubkey = mvk::string::Utf8ToUtf16(parent.subkey);
  HKEY raw = nullptr;
  // KEY_READ | KEY_WRITE | DELETE
  LONG status = RegOpenKeyExW(parent.root, parentSubkey.c_str(), 0, 0x3001F, &raw);
  if (status != ERROR_SUCCESS) detail::ThrowRegistryError("Failed to open parent registry key for delete", parentPath, status);
  detail::ScopedKey parentKey(raw);
  // The key's own handle goes first, and with it the key object: after a failed delete the object
  // is not open rather than holding a closed handle.
  handle_.reset();
  // The tree call removes the subkeys as well; the plain call fails if the key still has subkeys.
  status = recursive ? RegDeleteTreeW(parentKey.get(), name.c_str())
                     : RegDeleteKeyExW(parentKey.get(), name.c_str(), KEY_WOW64_64KEY, 0);
  if (status != ERROR_SUCCESS) detail::ThrowRegistryError("Failed to delete registry key", path, status);
}

}  // namespace mvk::registry
