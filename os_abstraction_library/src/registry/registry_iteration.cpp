// The iterators of RegistryKey.
#include <mvk/registry/registry_key.h>

#include "registry/key_handle.h"

namespace mvk::registry {
namespace {

std::shared_ptr<detail::SnapshotMemory<std::string>> KeysMemory(const detail::KeyHandle& handle) {
  return {handle.snapshots, &handle.snapshots->keys};
}

std::shared_ptr<detail::SnapshotMemory<ValueEntry>> ValuesMemory(const detail::KeyHandle& handle) {
  return {handle.snapshots, &handle.snapshots->values};
}

}  // namespace

KeyIterator RegistryKey::begin_keys() const {
  if (!handle_) return KeyIterator();
  return KeyIterator(detail::SharedSubkeyNames(handle_->hkey.get(), handle_->path, KeysMemory(*handle_)), 0);
}

KeyIterator RegistryKey::end_keys() const {
  if (!handle_) return KeyIterator();
  auto snapshot = detail::SharedSubkeyNames(handle_->hkey.get(), handle_->path, KeysMemory(*handle_));
  const size_t size = snapshot->size();
  return KeyIterator(std::move(snapshot), size);
}

ValueIterator RegistryKey::begin_values() const {
  if (!handle_) return ValueIterator();
  return ValueIterator(detail::SharedValues(handle_->hkey.get(), handle_->path, ValuesMemory(*handle_)), 0);
}

ValueIterator RegistryKey::end_values() const {
  if (!handle_) return ValueIterator();
  auto snapshot = detail::SharedValues(handle_->hkey.get(), handle_->path, ValuesMemory(*handle_));
  const size_t size = snapshot->size();
  return ValueIterator(std::move(snapshot), size);
}

recursive_key_iterator RegistryKey::begin_recursive_keys() const {
  if (!handle_) return recursive_key_iterator();
  return recursive_key_iterator::Start(handle_->path);
}

recursive_key_iterator RegistryKey::end_recursive_keys() const { return recursive_key_iterator(); }

// Starts from the stored path, not from the open handle: the root is opened again for reading.
recursive_value_iterator RegistryKey::begin_recursive_values() const {
  if (!handle_) return recursive_value_iterator();
  return recursive_value_iterator::Start(handle_->path);
}

// No snapshot is needed here, since a default recursive iterator is the end of every walk.
recursive_value_iterator RegistryKey::end_recursive_values() const { return recursive_value_iterator(); }

}  // namespace mvk::registry
