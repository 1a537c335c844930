// The subkeys of one key, from a snapshot taken when the iterator is made.
#pragma once

#include <mvk/export.h>
#include <mvk/registry/entries.h>

#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace mvk::registry {

class RegistryKey;

class MVK_HOSTKIT_API KeyIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = KeyEntry;
  using difference_type = std::ptrdiff_t;
  using pointer = const KeyEntry*;
  using reference = const KeyEntry&;

  KeyIterator();
  KeyIterator(const KeyIterator& other);
  KeyIterator& operator=(const KeyIterator& other);
  KeyIterator(KeyIterator&& other) noexcept;
  KeyIterator& operator=(KeyIterator&& other) noexcept;
  ~KeyIterator();

  // At the end of the snapshot these give an empty entry.
  const KeyEntry& operator*() const;
  const KeyEntry* operator->() const;
  KeyIterator& operator++();
  KeyIterator operator++(int);
  // Equal when both reached the end of their own snapshots, or at the same index of equal snapshots.
  bool operator==(const KeyIterator& other) const;
  bool operator!=(const KeyIterator& other) const;

 private:
  friend class RegistryKey;
  struct Impl;
  KeyIterator(std::shared_ptr<const std::vector<std::string>> snapshot, size_t index);

  std::unique_ptr<Impl> impl_;
};

}  // namespace mvk::registry
