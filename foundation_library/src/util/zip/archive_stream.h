// The archive file as the zip library sees it: hostkit's file stream behind a source of the
// library's, each operation storing the code the library can ask for.
#pragma once

#include <mvk/filesystem/fstream.h>

#include <zip.h>

#include <cstdint>
#include <memory>
#include <string>

namespace mvkfl::util::zip::detail {

// The codes of the error table that the stream reports.
constexpr int32_t kParamError = -102;
constexpr int32_t kFormatError = -103;
constexpr int32_t kInternalError = -104;
constexpr int32_t kCryptError = -106;
constexpr int32_t kExistError = -107;
constexpr int32_t kSupportError = -109;
constexpr int32_t kOpenError = -111;
constexpr int32_t kCloseError = -112;
constexpr int32_t kSeekError = -113;
constexpr int32_t kTellError = -114;
constexpr int32_t kReadError = -115;
constexpr int32_t kWriteError = -116;
constexpr int32_t kLinkError = -118;

// The entry of the table that means what a libzip error code means.
int32_t FromLibzip(int code);

struct ArchiveStream {
  explicit ArchiveStream(const std::string& path);

  // A seekable source over this stream; the stream must outlive it. Nothing when the library
  // cannot make one.
  zip_source_t* MakeSource(zip_error_t* error);

  // Reads through buffers of its own: the library reads headers in small pieces, and the file
  // stream has none. Two windows, because extraction goes back and forth between the central
  // directory at the end and each entry's data. Returns the count read, or -1 on a read failure.
  int64_t ReadAt(char* out, uint64_t size);
  // Exactly size bytes from offset, or false.
  bool ReadExact(uint64_t offset, void* out, uint64_t size);
  uint64_t Size();

  struct Window {
    std::string bytes;  // the file's bytes from start on
    uint64_t start = 0;
    bool Holds(uint64_t at) const { return at >= start && at < start + bytes.size(); }
  };

  std::unique_ptr<mvk::filesystem::FStream> file;
  int32_t error = 0;
  zip_error_t libraryError{};
  uint64_t position = 0;  // where the library reads next
  uint64_t size = UINT64_MAX;  // the file's size once asked
  Window windows[2];
  int recent = 0;  // the window used last; a miss refills the other
};

}  // namespace mvkfl::util::zip::detail
