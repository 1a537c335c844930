// Owned registry handles and the ways hostkit opens keys.
#pragma once

#include <mvk/registry/entries.h>
#include <mvk/registry/key_access.h>
#include <win32/errors.h>
#include <win32/winreg.h>

#include "registry/snapshot.h"

#include <memory>
#include <string>
#include <vector>

namespace mvk::registry::detail {

// Closes its HKEY with RegCloseKey when destroyed or when another one replaces it.
class ScopedKey {
 public:
  ScopedKey() noexcept = default;
  explicit ScopedKey(HKEY key) noexcept : key_(key) {}
  ScopedKey(ScopedKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
  ScopedKey& operator=(ScopedKey&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ScopedKey(const ScopedKey&) = delete;
  ScopedKey& operator=(const ScopedKey&) = delete;
  ~ScopedKey() { reset(); }

  HKEY get() const noexcept { return key_; }
  HKEY release() noexcept {
    HKEY key = key_;
    key_ = nullptr;
    return key;
  }
  void reset(HKEY key = nullptr) noexcept {
    if (key_ != nullptr) RegCloseKey(key_);
    key_ = key;
  }

 private:
  HKEY key_ = nullptr;
};

struct KeyHandle {
  ScopedKey hkey;
  std::string path;  // the UTF-8 key path as the caller gave it
  KeyAccess access;
  // What the one-level snapshots taken through this key keep for the next ones.
  std::shared_ptr<KeySnapshots> snapshots;
};

// Opens the key with read and write access, creating it (and missing parents) when it is missing.
std::unique_ptr<KeyHandle> OpenOrCreateKey(const std::string& path);
// Creates the path one component at a time.
std::unique_ptr<KeyHandle> CreateKeyChain(const std::string& path);
// Opens an existing key with the mask of access.
std::unique_ptr<KeyHandle> OpenKeyWithAccess(const std::string& path, KeyAccess access);
ScopedKey OpenKeyForRead(const std::string& path);

}  // namespace mvk::registry::detail
