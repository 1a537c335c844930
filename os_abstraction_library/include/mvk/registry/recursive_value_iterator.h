// Every value of a key and of the keys below it: the key's own values first, then each subkey's
// in the order of the recursive key walk. Keys below the root that cannot be read are skipped.
#pragma once

#include <mvk/export.h>
#include <mvk/registry/entries.h>

#include <cstddef>
#include <iterator>
#include <memory>
#include <string>

namespace mvk::registry {

class RegistryKey;

class MVK_HOSTKIT_API recursive_value_iterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = RecursiveValueEntry;
  using difference_type = std::ptrdiff_t;
  using pointer = const RecursiveValueEntry*;
  using reference = const RecursiveValueEntry&;

  // An end iterator.
  recursive_value_iterator();
  // A copy shows the same entry; its further walk over subkeys starts again at the root's first.
  recursive_value_iterator(const recursive_value_iterator& other);
  recursive_value_iterator& operator=(const recursive_value_iterator& other);
  recursive_value_iterator(recursive_value_iterator&& other) noexcept;
  recursive_value_iterator& operator=(recursive_value_iterator&& other) noexcept;
  ~recursive_value_iterator();

  const RecursiveValueEntry& operator*() const;
  const RecursiveValueEntry* operator->() const;
  recursive_value_iterator& operator++();
  recursive_value_iterator operator++(int);
  bool operator==(const recursive_value_iterator& other) const;
  bool operator!=(const recursive_value_iterator& other) const;

 private:
  friend class RegistryKey;
  struct Impl;
  static recursive_value_iterator Start(const std::string& rootPath);

  std::unique_ptr<Impl> impl_;
};

MVK_HOSTKIT_API recursive_value_iterator begin(recursive_value_iterator it);
MVK_HOSTKIT_API recursive_value_iterator end(const recursive_value_iterator& it) noexcept;

}  // namespace mvk::registry
