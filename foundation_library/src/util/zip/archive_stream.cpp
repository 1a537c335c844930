/*
 * Lets minizip read an archive through a C++ file stream. The constructor opens the file,
 * Functions hands out the callbacks with this object as their opaque pointer, and Open returns the
 * same pointer as the stream handle, which the later callbacks cast back. Seek only moves
 * position; the file is touched when Read calls ReadAt, which serves small reads from two cached
 * windows. Failures in reading, seeking and closing are kept in error for the library to query.
 */
#include "util/zip/archive_stream.h"

#include <mvkfl/util/zip.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace mvkfl::util::zip::detail {

namespace {

ArchiveStream* Of(voidpf stream) { return static_cast<ArchiveStream*>(stream); }

voidpf ZCALLBACK Open(voidpf opaque, const void*, int) {
  // The file is opened with the stream; the library gets the stream only when that worked.
  auto* self = Of(opaque);
  if (self == nullptr) return nullptr;
  if (!self->file || !self->file->is_open()) {
    self->error = kOpenError;
    return nullptr;
  }
  return self;
}

uLong ZCALLBACK Read(voidpf, voidpf stream, void* buffer, uLong size) {
  auto* self = Of(stream);
  if (self == nullptr) return 0;
  if (buffer == nullptr) {
    self->error = kParamError;
    return 0;
  }
  if (size == 0) return 0;
  // An exception must not unwind through the C library, so it becomes a stored code and a count of
  // 0. A short count at the end of the file is no error.
  try {
    const int64_t n = self->ReadAt(static_cast<char*>(buffer), size);
    if (n < 0) {
      self->error = kReadError;
      return 0;
    }
    self->error = 0;
    return static_cast<uLong>(n);
  } catch (...) {
    self->error = kReadError;
    return 0;
  }
}

ZPOS64_T ZCALLBACK Tell(voidpf, voidpf stream) {
  auto* self = Of(stream);
  if (self == nullptr) return static_cast<ZPOS64_T>(-1);
  self->error = 0;
  return static_cast<ZPOS64_T>(self->position);
}

long ZCALLBACK Seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* self = Of(stream);
  if (self == nullptr) return -1;
  uint64_t base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: base = 0; break;
    case ZLIB_FILEFUNC_SEEK_CUR: base = self->position; break;
    case ZLIB_FILEFUNC_SEEK_END:
      try {
        base = self->file->size();
      } catch (...) {
        self->error = kSeekError;
        return -1;
      }
      break;
    default:
      self->error = kSeekError;
      return -1;
  }
  // The library passes negative offsets from the end or the current place as large unsigned ones.
  const uint64_t target = base + offset;
  if (static_cast<int64_t>(target) < 0) {
    self->error = kSeekError;
    return -1;
  }
  self->position = target;
  self->error = 0;
  return 0;
}

int ZCALLBACK Close(voidpf, voidpf stream) {
  auto* self = Of(stream);
  if (self == nullptr) return kParamError;
  try {
    self->file->close();
    return 0;
  } catch (...) {
    self->error = kCloseError;
    return kCloseError;
  }
}

int ZCALLBACK Error(voidpf, voidpf stream) {
  auto* self = Of(stream);
  return self == nullptr ? kParamError : self->error;
}

}  // namespace

ArchiveStream::ArchiveStream(const std::string& path) {
  try {
    file = std::make_unique<mvk::filesystem::FStream>(mvk::filesystem::path(path),
                                                      std::ios_base::in | std::ios_base::binary,
                                                      static_cast<std::filesystem::perms>(0766));
  } catch (const std::filesystem::filesystem_error& e) {
    throw std::runtime_error("Could not open archive '" + path + "'. " + e.what());
  }
  if (!file->is_open()) throw std::runtime_error("Could not open archive '" + path + "'. " + ErrorText(kOpenError));
}

int64_t ArchiveStream::ReadAt(char* out, uint64_t size) {
  constexpr uint64_t kBuffer = 1 << 16;
  uint64_t done = 0;
  while (done < size) {
    // The window used last is tried first, then the other; -1 means neither holds the position and
    // the file must be read.
    const int hit = windows[recent].Holds(position) ? recent : windows[1 - recent].Holds(position) ? 1 - recent : -1;
    if (hit >= 0) {
      recent = hit;
      const Window& window = windows[hit];
      const uint64_t at = position - window.start;
      const uint64_t n = std::min<uint64_t>(size - done, window.bytes.size() - at);
      std::memcpy(out + done, window.bytes.data() + at, n);
      done += n;
      position += n;
      continue;
    }
    // An earlier read that met the end of the file leaves the fail bit set, and seekg would then
    // fail as well.
    file->clear();
    file->seekg(static_cast<std::streamoff>(position), std::ios_base::beg);
    if (file->fail()) return -1;
    if (size - done >= kBuffer) {
      // Large reads go straight to the caller.
      file->read(out + done, static_cast<std::streamsize>(size - done));
      if (file->bad()) return -1;
      const auto n = static_cast<uint64_t>(file->gcount());
      done += n;
      position += n;
      // Nothing more to read, so the caller gets the shorter count collected so far.
      if (n == 0) break;
      continue;
    }
    recent = 1 - recent;
    Window& window = windows[recent];
    window.bytes.resize(kBuffer);
    file->read(window.bytes.data(), static_cast<std::streamsize>(kBuffer));
    if (file->bad()) return -1;
    // Cut to what was really read, so that Holds stops at the end of the file. In a file of 70000
    // bytes, a window filled from 65536 keeps 4464 bytes and holds positions up to 69999; a miss
    // at 70000 fills nothing and ends the loop.
    window.bytes.resize(static_cast<size_t>(file->gcount()));
    window.start = position;
    if (window.bytes.empty()) break;  // the end of the file
  }
  return static_cast<int64_t>(done);
}

// The table carries a plain pointer to this object, so the object must stay alive and at its
// address while the library uses the table.
zlib_filefunc64_def ArchiveStream::Functions() {
  zlib_filefunc64_def functions{};
  functions.zopen64_file = &Open;
  functions.zread_file = &Read;
  functions.zwrite_file = nullptr;  // read-only
  functions.ztell64_file = &Tell;
  functions.zseek64_file = &Seek;
  functions.zclose_file = &Close;
  functions.zerror_file = &Error;
  functions.opaque = this;
  return functions;
}

}  // namespace mvkfl::util::zip::detail
