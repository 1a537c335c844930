// One entry of a directory listing: its path and the attributes read for it.
#pragma once

#include <mvk/export.h>
#include <mvk/filesystem/path.h>

#include <cstdint>
#include <memory>

namespace mvk::filesystem {

namespace detail {
struct DirectoryEntryAccess;
}

class MVK_HOSTKIT_API directory_entry {
 public:
  directory_entry();
  // Reads the attributes at once, following links.
  explicit directory_entry(const mvk::filesystem::path& p);
  // Copies read the attributes again from the disk.
  directory_entry(const directory_entry& other);
  directory_entry& operator=(const directory_entry& other);
  directory_entry(directory_entry&& other) noexcept;
  directory_entry& operator=(directory_entry&& other) noexcept;
  ~directory_entry();

  const mvk::filesystem::path& path() const;
  const mvk::filesystem::path& GetPath() const;
  operator const mvk::filesystem::path&() const;

  bool exists() const;
  bool is_directory() const;
  bool is_regular_file() const;
  bool is_symlink() const;

 private:
  friend struct detail::DirectoryEntryAccess;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mvk::filesystem
