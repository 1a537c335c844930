// The archive Compress writes, as the zip library's writable source: published over the
// destination (a temporary beside it, a mode from the code and never the umask, renamed over it
// when the library commits it and removed on every other way out).
#pragma once

#include <mvkfl/util/detail/file_publish.h>

#include <zip.h>

#include <sys/types.h>

#include <memory>
#include <string>

namespace mvkfl::util::zip::detail {

struct ArchiveFile {
  explicit ArchiveFile(std::string destination);
  ~ArchiveFile();
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  // A source over this file; it must outlive the source. Nothing when the library cannot make one.
  zip_source_t* MakeSource(zip_error_t* error);

  std::string destination;
  mode_t mode = 0600;   // given to the archive; set before the library writes it
  std::string problem;  // what went wrong, naming the file
  zip_error_t error{};
  std::unique_ptr<util::detail::Publication> file;  // while the library writes
  uint64_t length = 0;                              // bytes in it
};

}  // namespace mvkfl::util::zip::detail
