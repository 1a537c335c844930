// Listing of one directory, with Windows semantics.
#pragma once

#include <mvk/export.h>
#include <mvk/filesystem/directory_entry.h>
#include <mvk/filesystem/path.h>

#include <cstddef>
#include <iterator>
#include <memory>

namespace mvk::filesystem {

enum class directory_options : unsigned {
  none = 0,
  // The recursive iterator also descends into directories that are links or junctions.
  follow_directory_symlink = 1,
  // A directory that cannot be listed for lack of access counts as empty.
  skip_permission_denied = 2,
};

constexpr directory_options operator|(directory_options a, directory_options b) noexcept {
  return static_cast<directory_options>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr directory_options operator&(directory_options a, directory_options b) noexcept {
  return static_cast<directory_options>(static_cast<unsigned>(a) & static_cast<unsigned>(b));
}

namespace detail {
struct DirectoryScan;
}

class MVK_HOSTKIT_API directory_iterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = directory_entry;
  using difference_type = std::ptrdiff_t;
  using pointer = const directory_entry*;
  using reference = const directory_entry&;

  directory_iterator();
  explicit directory_iterator(const path& dir);
  directory_iterator(const path& dir, directory_options opts);
  // A copy lists the directory again from its first entry.
  directory_iterator(const directory_iterator& other);
  directory_iterator& operator=(const directory_iterator& other);
  directory_iterator(directory_iterator&& other) noexcept;
  directory_iterator& operator=(directory_iterator&& other) noexcept;
  ~directory_iterator();

  const directory_entry& operator*() const;
  const directory_entry* operator->() const;
  directory_iterator& operator++();
  directory_iterator operator++(int);
  // Two listings in progress are equal when they list the same directory.
  bool operator==(const directory_iterator& other) const;
  bool operator!=(const directory_iterator& other) const;
  directory_options options() const;

 private:
  std::unique_ptr<detail::DirectoryScan> scan_;
};

MVK_HOSTKIT_API directory_iterator begin(directory_iterator it) noexcept;
MVK_HOSTKIT_API directory_iterator end(const directory_iterator&) noexcept;

}  // namespace mvk::filesystem
