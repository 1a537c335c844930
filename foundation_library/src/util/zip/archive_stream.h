// The archive file as the zip library sees it: hostkit's file stream behind the library's table
// of file operations, each operation storing the code the library can ask for.
#pragma once

#include <mvk/filesystem/fstream.h>

#include <minizip/ioapi.h>

#include <cstdint>
#include <memory>
#include <string>

namespace mvkfl::util::zip::detail {

// The library's codes for what the stream reports.
constexpr int32_t kParamError = -102;
constexpr int32_t kOpenError = -111;
constexpr int32_t kCloseError = -112;
constexpr int32_t kSeekError = -113;
constexpr int32_t kTellError = -114;
constexpr int32_t kReadError = -115;

struct ArchiveStream {
  explicit ArchiveStream(const std::string& path);
  // The table that points the library at this stream.
  zlib_filefunc64_def Functions();

  // Reads through buffers of its own: the library reads headers a byte at a time, and the file
  // stream has none. Two windows, because extraction goes back and forth between the central
  // directory at the end and each entry's data. Returns the count read, or -1 on a read failure.
  int64_t ReadAt(char* out, uint64_t size);

  struct Window {
    std::string bytes;  // the file's bytes from start on
    uint64_t start = 0;
    bool Holds(uint64_t at) const { return at >= start && at < start + bytes.size(); }
  };

  std::unique_ptr<mvk::filesystem::FStream> file;
  int32_t error = 0;
  uint64_t position = 0;  // where the library reads next
  Window windows[2];
  int recent = 0;  // the window used last; a miss refills the other
};

}  // namespace mvkfl::util::zip::detail
