// Depth-first listing of a directory tree.
#pragma once

#include <mvk/export.h>
#include <mvk/filesystem/directory_entry.h>
#include <mvk/filesystem/directory_iterator.h>
#include <mvk/filesystem/path.h>

#include <cstddef>
#include <iterator>
#include <memory>

namespace mvk::filesystem {

namespace detail {
struct RecursiveDirectoryScan;
}

// scan_ holds the whole walk, and one object owns it alone. This is a single-pass input iterator:
// advance one object through the tree instead of keeping copies as bookmarks.
class MVK_HOSTKIT_API recursive_directory_iterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = directory_entry;
  using difference_type = std::ptrdiff_t;
  using pointer = const directory_entry*;
  using reference = const directory_entry&;

  recursive_directory_iterator();
  explicit recursive_directory_iterator(const path& root);
  // Options combine with |: follow_directory_symlink (1) | skip_permission_denied (2) gives 3.
  // Test one with & and compare against none, as the scoped enum does not convert to bool.
  recursive_directory_iterator(const path& root, directory_options opts);
  // A copy walks the tree again from the root's first entry.
  recursive_directory_iterator(const recursive_directory_iterator& other);
  recursive_directory_iterator& operator=(const recursive_directory_iterator& other);
  recursive_directory_iterator(recursive_directory_iterator&& other) noexcept;
  recursive_directory_iterator& operator=(recursive_directory_iterator&& other) noexcept;
  ~recursive_directory_iterator();

  // Do not keep the reference across an increment. Copying the entry reads its attributes again
  // from the disk, so the copy may differ from what was listed.
  const directory_entry& operator*() const;
  const directory_entry* operator->() const;
  recursive_directory_iterator& operator++();
  recursive_directory_iterator operator++(int);
  int depth() const;
  void disable_recursion_pending();
  // Two walks in progress are equal when they stand at the same depth.
  bool operator==(const recursive_directory_iterator& other) const;
  bool operator!=(const recursive_directory_iterator& other) const;
  directory_options options() const;

 private:
  std::unique_ptr<detail::RecursiveDirectoryScan> scan_;
};

// Takes the iterator by value, so a range-for over a named iterator copies it and starts again at
// the root's first entry, even if it had already advanced.
MVK_HOSTKIT_API recursive_directory_iterator begin(recursive_directory_iterator it) noexcept;
MVK_HOSTKIT_API recursive_directory_iterator end(const recursive_directory_iterator&) noexcept;

}  // namespace mvk::filesystem
