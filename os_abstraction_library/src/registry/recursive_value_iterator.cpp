/*
 * Walks a registry key and the keys below it, yielding one entry per value together with its key's
 * path. Start lists the root's own values first; when the current list runs out, NextKey takes the
 * next path from the nested key walk and snapshots that key's values. Increments within one key
 * merely move an index through that snapshot. An iterator without an Impl and one whose walk has
 * finished both count as the end.
 */
#include <mvk/registry/recursive_key_iterator.h>
#include <mvk/registry/recursive_value_iterator.h>

#include <stdexcept>
#include <vector>

#include "registry/key_handle.h"
#include "registry/snapshot.h"

namespace mvk::registry {

struct recursive_value_iterator::Impl {
  std::string rootPath;
  recursive_key_iterator keys;     // the walk over the subkeys
  recursive_key_iterator keysEnd;  // an end iterator
  std::vector<ValueEntry> values;  // the snapshot of the current key
  // Path of the key that values came from; keys has already moved past it.
  std::string currentKey;
  size_t index = 0;
  bool atEnd = true;
  bool onRoot = true;  // while the root key's own values are listed
  RecursiveValueEntry current;

  // Moves to the first value of the next key that has values; keys that cannot be read (or hold a
  // value that cannot be enumerated) are skipped.
  void NextKey() {
    while (keys != keysEnd) {
      currentKey = keys->path;
      // Step before reading, so a key that fails to open is passed over and not tried again.
      ++keys;
      try {
        detail::ScopedKey key = detail::OpenKeyForRead(currentKey);
        values = detail::SnapshotValues(key.get(), currentKey);
      } catch (const std::exception&) {
        // After a throw values still holds the previous key's list, which would otherwise be
        // listed again under the new path.
        values.clear();
      }
      index = 0;
      if (!values.empty()) {
        current = RecursiveValueEntry{currentKey, values.front()};
        return;
      }
    }
    // Reached once no key is left. Resetting current makes a dereference at the end give an empty
    // entry.
    atEnd = true;
    values.clear();
    current = RecursiveValueEntry{};
  }
};

recursive_value_iterator::recursive_value_iterator() = default;

// If the root has no values, subkey A none and subkey B the values x and y, Start already stands
// on B's x; two increments then lead through y to the end.
recursive_value_iterator recursive_value_iterator::Start(const std::string& rootPath) {
  recursive_value_iterator it;
  it.impl_ = std::make_unique<Impl>();
  Impl& impl = *it.impl_;
  impl.rootPath = rootPath;
  impl.keys = recursive_key_iterator::Start(rootPath);
  // Outside the try block of NextKey: a root that cannot be read makes Start throw, while such a
  // subkey is skipped.
  detail::ScopedKey key = detail::OpenKeyForRead(rootPath);
  impl.values = detail::SnapshotValues(key.get(), rootPath);
  impl.currentKey = rootPath;
  impl.atEnd = false;
  if (!impl.values.empty()) {
    impl.current = RecursiveValueEntry{rootPath, impl.values.front()};
  } else {
    impl.onRoot = false;
    impl.NextKey();
  }
  return it;
}

// Copies the walk and the whole value list, so both iterators then advance independently. Postfix
// increment pays for this copy too.
recursive_value_iterator::recursive_value_iterator(const recursive_value_iterator& other)
    : impl_(other.impl_ ? std::make_unique<Impl>(*other.impl_) : nullptr) {}

recursive_value_iterator& recursive_value_iterator::operator=(const recursive_value_iterator& other) {
  if (this != &other) impl_ = other.impl_ ? std::make_unique<Impl>(*other.impl_) : nullptr;
  return *this;
}

recursive_value_iterator::recursive_value_iterator(recursive_value_iterator&& other) noexcept = default;
recursive_value_iterator& recursive_value_iterator::operator=(recursive_value_iterator&& other) noexcept = default;
recursive_value_iterator::~recursive_value_iterator() = default;

const RecursiveValueEntry& recursive_value_iterator::operator*() const {
  static const RecursiveValueEntry empty;
  return impl_ ? impl_->current : empty;
}

const RecursiveValueEntry* recursive_value_iterator::operator->() const { return &**this; }

recursive_value_iterator& recursive_value_iterator::operator++() {
  if (!impl_ || impl_->atEnd) return *this;
  Impl& impl = *impl_;
  if (++impl.index < impl.values.size()) {
    impl.current = RecursiveValueEntry{impl.currentKey, impl.values[impl.index]};
  } else {
    impl.onRoot = false;
    impl.NextKey();
  }
  return *this;
}

recursive_value_iterator recursive_value_iterator::operator++(int) {
  recursive_value_iterator before(*this);
  ++*this;
  return before;
}

// All end iterators are equal. Otherwise the position decides, not the values; onRoot separates a
// walk that started at a key from one that reached the same key from above.
bool recursive_value_iterator::operator==(const recursive_value_iterator& other) const {
  const bool end = !impl_ || impl_->atEnd;
  const bool otherEnd = !other.impl_ || other.impl_->atEnd;
  if (end || otherEnd) return end == otherEnd;
  return impl_->onRoot == other.impl_->onRoot && impl_->currentKey == other.impl_->currentKey &&
         impl_->index == other.impl_->index;
}

bool recursive_value_iterator::operator!=(const recursive_value_iterator& other) const { return !(*this == other); }

recursive_value_iterator begin(recursive_value_iterator it) { return it; }

// With begin, lets an iterator be used directly in a range-based for loop.
recursive_value_iterator end(const recursive_value_iterator&) noexcept { return recursive_value_iterator(); }

}  // namespace mvk::registry
