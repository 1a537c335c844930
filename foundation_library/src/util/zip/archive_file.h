// The archive Compress writes, as the zip library's writable source: a temporary file made
// exclusively in the destination's held folder with a mode from the code (never the umask),
// renamed over the destination when the library commits it and removed on every other way out.
#pragma once

#include <zip.h>

#include <sys/types.h>

#include <string>

namespace mvkfl::util::zip::detail {

struct ArchiveFile {
  // folder: the destination's folder, held (owned from here on); leaf: the destination's name.
  ArchiveFile(int folder, std::string leaf, std::string shown);
  ~ArchiveFile();
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  // A source over this file; it must outlive the source. Nothing when the library cannot make one.
  zip_source_t* MakeSource(zip_error_t* error);

  int folder = -1;
  std::string leaf;
  std::string shown;      // the destination for texts
  mode_t mode = 0600;     // given to the archive when it is committed
  std::string problem;    // what went wrong, naming the file
  zip_error_t error{};

  // The temporary being written.
  int fd = -1;
  std::string temporary;
  uint64_t length = 0;  // bytes in it
};

}  // namespace mvkfl::util::zip::detail
