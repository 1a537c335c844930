// A depth-first walk over every key below a key (the key itself is not an entry).
#pragma once

#include <mvk/export.h>
#include <mvk/registry/entries.h>

#include <cstddef>
#include <iterator>
#include <memory>
#include <string>

namespace mvk::registry {

class RegistryKey;
class recursive_value_iterator;

class MVK_HOSTKIT_API recursive_key_iterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = RecursiveKeyEntry;
  using difference_type = std::ptrdiff_t;
  using pointer = const RecursiveKeyEntry*;
  using reference = const RecursiveKeyEntry&;

  // An end iterator.
  recursive_key_iterator();
  // A copy does not keep the position: it starts again at the root's first subkey.
  recursive_key_iterator(const recursive_key_iterator& other);
  recursive_key_iterator& operator=(const recursive_key_iterator& other);
  recursive_key_iterator(recursive_key_iterator&& other) noexcept;
  recursive_key_iterator& operator=(recursive_key_iterator&& other) noexcept;
  ~recursive_key_iterator();

  const RecursiveKeyEntry& operator*() const;
  const RecursiveKeyEntry* operator->() const;
  recursive_key_iterator& operator++();
  recursive_key_iterator operator++(int);
  bool operator==(const recursive_key_iterator& other) const;
  bool operator!=(const recursive_key_iterator& other) const;

  // 0 for the subkeys of the root.
  int depth() const;
  // The next increment does not descend into the current key.
  void disable_recursion_pending();

 private:
  friend class RegistryKey;
  friend class recursive_value_iterator;
  struct Impl;
  // Starts the walk below rootPath; errors at the root propagate.
  static recursive_key_iterator Start(const std::string& rootPath);

  std::unique_ptr<Impl> impl_;
};

MVK_HOSTKIT_API recursive_key_iterator begin(recursive_key_iterator it);
MVK_HOSTKIT_API recursive_key_iterator end(const recursive_key_iterator& it) noexcept;

}  // namespace mvk::registry
