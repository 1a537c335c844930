// Reading zip archives: the entry list, one entry at a time in pieces or into a file, or all of
// them into a new directory.
#pragma once

#include <mvkfl/export.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mvkfl::util::zip {

struct Entry {
  std::string name;  // as stored in the archive
  int64_t size = 0;  // uncompressed
};

// Every failure is a std::runtime_error; the Reader stays usable after one.
class MVKFL_API Reader {
 public:
  explicit Reader(const std::string& path);
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();

  std::vector<Entry> Entries() const;
  // Byte for byte, case-sensitive.
  bool EntryExists(const std::string& name) const;
  void OpenEntry(const std::string& name);
  // Up to size bytes of the open entry (at most 2147483647 a call); 0 at its end. A null buffer
  // or a size of 0 reads nothing and returns the entry's size.
  int64_t ReadEntry(char* buffer, size_t size);
  void CloseEntry();
  // Saves the open entry (a file, a directory or a symbolic link) and closes it.
  void ExtractEntry(const std::string& path);
  // Every entry under destination, which must not exist yet. Names that are absolute or climb
  // out, links that point outside it, and paths through links are refused at that entry.
  void ExtractAll(const std::string& destination);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

namespace detail {

// The text of a zip library code ("A CRC error occurred." ...).
MVKFL_API std::string ErrorText(int32_t code);

}  // namespace detail

}  // namespace mvkfl::util::zip
