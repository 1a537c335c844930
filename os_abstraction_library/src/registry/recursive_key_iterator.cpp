/*
 * Walks all keys below a root path depth first, showing each key before its subkeys. Each level on
 * the stack holds an open key, a list of its subkey names taken on entry, and an index into that
 * list; the current path is joined from the top level. Start opens the root and lets errors
 * through, while later steps treat an unreadable key as having no subkeys. An iterator without
 * state, or whose stack has run out, is at the end.
 */
#include <mvk/registry/recursive_key_iterator.h>

#include <stdexcept>
#include <vector>

#include "registry/key_handle.h"
#include "registry/key_path.h"
#include "registry/snapshot.h"

namespace mvk::registry {

struct recursive_key_iterator::Impl {
  struct Level {
    detail::ScopedKey key;  // held open, for reading, while the level is walked
    std::string path;
    std::vector<std::string> names;
    // Marks the name the walk stands on or, in a level with others above it, the key whose subkeys
    // are being walked.
    size_t index = 0;
  };

  std::string rootPath;
  std::vector<Level> levels;
  bool atEnd = true;
  bool recursionPending = true;
  RecursiveKeyEntry current;

  // Opens rootPath and stands on its first subkey; errors propagate.
  void Begin() {
    levels.clear();
    atEnd = true;
    current.path.clear();
    detail::ScopedKey key = detail::OpenKeyForRead(rootPath);
    std::vector<std::string> names = detail::SnapshotSubkeyNames(key.get(), rootPath);
    // A root without subkeys leaves the iterator at the end, which is not an error.
    if (names.empty()) return;
    // The path must be built before the push, which moves names away.
    current.path = detail::JoinKeyPath(rootPath, names.front());
    levels.push_back(Level{std::move(key), rootPath, std::move(names), 0});
    atEnd = false;
  }

  void Increment() {
    if (atEnd) return;
    // A separate copy, because current.path is overwritten and levels may reallocate while this
    // text is still needed.
    const std::string path = detail::JoinKeyPath(levels.back().path, levels.back().names[levels.back().index]);
    if (recursionPending) {
      try {
        detail::ScopedKey key = detail::OpenKeyForRead(path);
        std::vector<std::string> names = detail::SnapshotSubkeyNames(key.get(), path);
        if (!names.empty()) {
          current.path = detail::JoinKeyPath(path, names.front());
          levels.push_back(Level{std::move(key), path, std::move(names), 0});
          return;
        }
      } catch (const std::exception&) {
        // A key that cannot be opened or listed is walked as one without subkeys.
      }
    }
    // Disabling recursion holds for one increment. A step that went down a level returned above
    // with the flag already true.
    recursionPending = true;
    ++levels.back().index;
    // With root names A and B, and X as the only subkey of A, leaving A\X makes the top index 1 of
    // 1. That level is popped, the root index goes from 0 to 1, and B becomes current.
    while (levels.back().index >= levels.back().names.size()) {
      levels.pop_back();
      if (levels.empty()) {
        atEnd = true;
        current.path.clear();
        return;
      }
      ++levels.back().index;
    }
    current.path = detail::JoinKeyPath(levels.back().path, levels.back().names[levels.back().index]);
  }
};

// Without state the iterator is at the end, so making an end iterator allocates nothing.
recursive_key_iterator::recursive_key_iterator() = default;

// Throws when the root cannot be opened or listed, unlike failures further down.
recursive_key_iterator recursive_key_iterator::Start(const std::string& rootPath) {
  recursive_key_iterator it;
  it.impl_ = std::make_unique<Impl>();
  it.impl_->rootPath = rootPath;
  it.impl_->Begin();
  return it;
}

// Open keys cannot be copied, so the copy walks afresh from the root and stands on its first
// subkey, not on the position of other. If the root can no longer be read, the copy is an end
// iterator. A pending disable_recursion_pending() is carried over.
recursive_key_iterator::recursive_key_iterator(const recursive_key_iterator& other) {
  if (!other.impl_) return;
  impl_ = std::make_unique<Impl>();
  impl_->rootPath = other.impl_->rootPath;
  impl_->recursionPending = other.impl_->recursionPending;
  if (other.impl_->atEnd) return;
  try {
    impl_->Begin();
  } catch (const std::exception&) {
    impl_->levels.clear();
    impl_->atEnd = true;
    impl_->current.path.clear();
  }
}

recursive_key_iterator& recursive_key_iterator::operator=(const recursive_key_iterator& other) {
  if (this != &other) {
    recursive_key_iterator copy(other);
    // The copy is complete before the old state is dropped, which also closes the keys the old
    // walk held open.
    impl_ = std::move(copy.impl_);
  }
  return *this;
}

// Moving leaves the source without state, so it then behaves as an end iterator.
recursive_key_iterator::recursive_key_iterator(recursive_key_iterator&& other) noexcept = default;
recursive_key_iterator& recursive_key_iterator::operator=(recursive_key_iterator&& other) noexcept = default;
recursive_key_iterator::~recursive_key_iterator() = default;

const RecursiveKeyEntry& recursive_key_iterator::operator*() const {
  static const RecursiveKeyEntry empty;
  return impl_ ? impl_->current : empty;
}

const RecursiveKeyEntry* recursive_key_iterator::operator->() const { return &**this; }

recursive_key_iterator& recursive_key_iterator::operator++() {
  if (impl_) impl_->Increment();
  return *this;
}

recursive_key_iterator recursive_key_iterator::operator++(int) {
  recursive_key_iterator before(*this);
  ++*this;
  return before;
}

// Live iterators are equal when they show the same path text, even if they come from separate
// walks. Ended ones equal each other whether or not they have state.
bool recursive_key_iterator::operator==(const recursive_key_iterator& other) const {
  const bool end = !impl_ || impl_->atEnd;
  const bool otherEnd = !other.impl_ || other.impl_->atEnd;
  if (end || otherEnd) return end == otherEnd;
  return impl_->current.path == other.impl_->current.path;
}

bool recursive_key_iterator::operator!=(const recursive_key_iterator& other) const { return !(*this == other); }

int recursive_key_iterator::depth() const {
  if (!impl_ || impl_->atEnd) return 0;
  // Direct subkeys of the root have depth 0, as the root's own level is the first on the stack.
  return static_cast<int>(impl_->levels.size()) - 1;
}

// Makes the next increment skip the subkeys of the current key; an iterator without state ignores
// the call.
void recursive_key_iterator::disable_recursion_pending() {
  if (impl_) impl_->recursionPending = false;
}

recursive_key_iterator begin(recursive_key_iterator it) { return it; }

recursive_key_iterator end(const recursive_key_iterator&) noexcept { return recursive_key_iterator(); }

}  // namespace mvk::registry
