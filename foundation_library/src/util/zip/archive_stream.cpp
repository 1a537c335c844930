/*
 * Opens an existing regular file and serves it to libzip as a read-only, seekable source. The
 * library's commands arrive in Callback, while other code may call ReadExact directly; both read
 * through ReadAt and share one position and the same two buffered windows. A failure is generally
 * kept twice, as a code of the error table and as a libzip error, and FromLibzip turns the
 * library's own codes into that table. The constructor throws if the file cannot be opened.
 */
#include "util/zip/archive_stream.h"

#include <mvkfl/util/detail/file_open.h>
#include <mvkfl/util/detail/file_walk.h>
#include <mvkfl/util/zip.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mvkfl::util::zip::detail {

namespace {

// Sets both records of the failure, so that the library and the reader's own code each find it in
// their own terms.
zip_int64_t Fail(ArchiveStream& self, int32_t code, int libzip) {
  self.error = code;
  zip_error_set(&self.libraryError, libzip, 0);
  return -1;
}

zip_int64_t Callback(void* user, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* self = static_cast<ArchiveStream*>(user);
  if (self == nullptr) return -1;
  switch (command) {
    case ZIP_SOURCE_OPEN:
      // The file is opened with the stream.
      if (!self->file || !self->file->is_open()) return Fail(*self, kOpenError, ZIP_ER_OPEN);
      // The library may open the source more than once, and each time it expects to read from the
      // start.
      self->position = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      if (data == nullptr) return Fail(*self, kParamError, ZIP_ER_INVAL);
      if (length == 0) return 0;
      // An exception must not pass through the library's C code, so whatever the file stream
      // throws becomes an error code here.
      try {
        const int64_t n = self->ReadAt(static_cast<char*>(data), length);
        if (n < 0) return Fail(*self, kReadError, ZIP_ER_READ);
        self->error = 0;
        // A count below length means the end of the file was reached, and 0 that nothing was left;
        // neither is an error.
        return n;
      } catch (...) {
        return Fail(*self, kReadError, ZIP_ER_READ);
      }
    }
    case ZIP_SOURCE_CLOSE: return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &self->libraryError);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      try {
        st->size = self->Size();
      } catch (...) {
        return Fail(*self, kSeekError, ZIP_ER_SEEK);
      }
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&self->libraryError, data, length);
    case ZIP_SOURCE_FREE: return 0;  // the stream belongs to the reader
    case ZIP_SOURCE_SEEK: {
      uint64_t end = 0;
      try {
        end = self->Size();
      } catch (...) {
        return Fail(*self, kSeekError, ZIP_ER_SEEK);
      }
      // Turns the library's offset and whence into an absolute place between 0 and end. On failure
      // the helper has already set libraryError, so just the table's code is added. No file seek
      // happens here: ReadAt does it when a window misses.
      const zip_int64_t target = zip_source_seek_compute_offset(self->position, end, data, length, &self->libraryError);
      if (target < 0) {
        self->error = kSeekError;
        return -1;
      }
      self->position = static_cast<uint64_t>(target);
      self->error = 0;
      return 0;
    }
    case ZIP_SOURCE_TELL:
      self->error = 0;
      return static_cast<zip_int64_t>(self->position);
    case ZIP_SOURCE_SUPPORTS: return ZIP_SOURCE_SUPPORTS_SEEKABLE;
    default: return Fail(*self, kSupportError, ZIP_ER_OPNOTSUPP);
  }
}

}  // namespace

// Several library codes share one entry: a failed rename, an existing target and a failed
// temporary all become kWriteError. A code not listed becomes kInternalError, so a newer library
// still gets a defined answer.
int32_t FromLibzip(int code) {
  switch (code) {
    case ZIP_ER_OK: return 0;
    case ZIP_ER_MULTIDISK: return kSupportError;
    case ZIP_ER_RENAME: return kWriteError;
    case ZIP_ER_CLOSE: return kCloseError;
    case ZIP_ER_SEEK: return kSeekError;
    case ZIP_ER_READ: return kReadError;
    case ZIP_ER_WRITE: return kWriteError;
    case ZIP_ER_CRC: return -105;
    case ZIP_ER_ZIPCLOSED: return kParamError;
    case ZIP_ER_NOENT: return kExistError;
    case ZIP_ER_EXISTS: return kWriteError;
    case ZIP_ER_OPEN: return kOpenError;
    case ZIP_ER_TMPOPEN: return kWriteError;
    case ZIP_ER_ZLIB: return -3;
    case ZIP_ER_MEMORY: return -4;
    case ZIP_ER_CHANGED: return kInternalError;
    case ZIP_ER_COMPNOTSUPP: return kSupportError;
    case ZIP_ER_EOF: return -101;
    case ZIP_ER_INVAL: return kParamError;
    case ZIP_ER_NOZIP: return kFormatError;
    case ZIP_ER_INTERNAL: return kInternalError;
    case ZIP_ER_INCONS: return kFormatError;
    case ZIP_ER_REMOVE: return kWriteError;
    case ZIP_ER_DELETED: return kExistError;
    case ZIP_ER_ENCRNOTSUPP: return kCryptError;
    case ZIP_ER_RDONLY: return kParamError;
    case ZIP_ER_NOPASSWD: return -108;
    case ZIP_ER_WRONGPASSWD: return -108;
    case ZIP_ER_OPNOTSUPP: return kSupportError;
    case ZIP_ER_INUSE: return kInternalError;
    case ZIP_ER_TELL: return kTellError;
    case ZIP_ER_COMPRESSED_DATA: return -3;
    default: return kInternalError;
  }
}

ArchiveStream::ArchiveStream(const std::string& path) {
  zip_error_init(&libraryError);
  // Its folders are reached as any given path is: through a link only where it is trusted. The
  // file is opened without blocking and decided by its descriptor (a FIFO would stall the open
  // for ever); the file stream then opens that very file again through the descriptor.
  util::detail::WalkedFolder folder = util::detail::OpenParent(path);
  if (!folder)
    throw std::runtime_error("Could not open archive '" + path + "'. " + ErrorText(kOpenError) + " " + folder.problem);
  // The leaf is opened relative to the folder already reached, so the path is not walked a second
  // time.
  util::detail::Opened opened = util::detail::OpenExisting(folder.leaf, O_RDONLY, util::detail::Accept::kRegular, folder.fd);
  // The first leaf.size() + 2 characters of the problem, 7 for a.zip, are the room the quoted leaf
  // takes; they are cut and the full path stands there instead. The min keeps substr from throwing
  // when the text is shorter.
  if (!opened)
    throw std::runtime_error("Could not open archive '" + path + "'. " + ErrorText(kOpenError) + " '" + path + "'" +
                             opened.problem.substr(std::min(opened.problem.size(), folder.leaf.size() + 2)) + ".");
  // This name works only while opened holds the descriptor, so opened must live until the stream
  // has been made.
  const std::string held = "/proc/self/fd/" + std::to_string(opened.fd.Get());
  try {
    file = std::make_unique<mvk::filesystem::FStream>(mvk::filesystem::path(held),
                                                      std::ios_base::in | std::ios_base::binary,
                                                      static_cast<std::filesystem::perms>(0766));
  } catch (const std::filesystem::filesystem_error& e) {
    throw std::runtime_error("Could not open archive '" + path + "'. " + e.what());
  }
  if (!file->is_open()) throw std::runtime_error("Could not open archive '" + path + "'. " + ErrorText(kOpenError));
}

zip_source_t* ArchiveStream::MakeSource(zip_error_t* error) { return zip_source_function_create(&Callback, this, error); }

// UINT64_MAX marks a size not asked for yet. The first answer is kept, so later growth of the file
// is not seen; if the call throws, the mark stays and the next call asks again.
uint64_t ArchiveStream::Size() {
  if (size == UINT64_MAX) size = file->size();
  return size;
}

// Moves the shared position, so a library read that follows without a seek goes on from the end of
// these bytes. A short read at the end of the file gives false, just as a failed one does.
bool ArchiveStream::ReadExact(uint64_t offset, void* out, uint64_t count) {
  position = offset;
  return ReadAt(static_cast<char*>(out), count) == static_cast<int64_t>(count);
}

// Each pass copies from a window, reads straight into out, or refills a window for the next pass
// to copy from. With a window over 0 to 65535, 1000 bytes asked at 65000 take 536 from it, then
// the other window is filled from 65536 and gives the remaining 464.
int64_t ArchiveStream::ReadAt(char* out, uint64_t count) {
  constexpr uint64_t kBuffer = 1 << 16;
  uint64_t done = 0;
  while (done < count) {
    const int hit = windows[recent].Holds(position) ? recent : windows[1 - recent].Holds(position) ? 1 - recent : -1;
    if (hit >= 0) {
      recent = hit;
      const Window& window = windows[hit];
      const uint64_t at = position - window.start;
      const uint64_t n = std::min<uint64_t>(count - done, window.bytes.size() - at);
      std::memcpy(out + done, window.bytes.data() + at, n);
      done += n;
      position += n;
      continue;
    }
    // An earlier read that ran into the end leaves the stream's fail flag set, and the seek would
    // fail without this.
    file->clear();
    file->seekg(static_cast<std::streamoff>(position), std::ios_base::beg);
    if (file->fail()) return -1;
    if (count - done >= kBuffer) {
      // Large reads go straight to the caller.
      file->read(out + done, static_cast<std::streamsize>(count - done));
      // Only bad counts as a failure: reading past the end sets the fail flag too, yet the bytes
      // in gcount are good.
      if (file->bad()) return -1;
      const auto n = static_cast<uint64_t>(file->gcount());
      done += n;
      position += n;
      if (n == 0) break;
      continue;
    }
    // The window used last is kept and the other replaced, so going back and forth between two
    // places does not reload both each time.
    recent = 1 - recent;
    Window& window = windows[recent];
    window.bytes.resize(kBuffer);
    file->read(window.bytes.data(), static_cast<std::streamsize>(kBuffer));
    if (file->bad()) return -1;
    // Cut to what was really read, so that Holds does not accept a position past the end of the
    // file.
    window.bytes.resize(static_cast<size_t>(file->gcount()));
    window.start = position;
    if (window.bytes.empty()) break;  // the end of the file
  }
  return static_cast<int64_t>(done);
}

}  // namespace mvkfl::util::zip::detail
