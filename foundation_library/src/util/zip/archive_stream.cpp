#include "util/zip/archive_stream.h"

#include <mvkfl/util/zip.h>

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
  try {
    self->file->clear();
    self->file->read(static_cast<char*>(buffer), static_cast<std::streamsize>(size));
    if (self->file->bad()) {
      self->error = kReadError;
      return 0;
    }
    self->error = 0;
    return static_cast<uLong>(self->file->gcount());
  } catch (...) {
    self->error = kReadError;
    return 0;
  }
}

ZPOS64_T ZCALLBACK Tell(voidpf, voidpf stream) {
  auto* self = Of(stream);
  if (self == nullptr) return static_cast<ZPOS64_T>(-1);
  try {
    const auto position = self->file->tellg();
    if (position < 0) {
      self->error = kTellError;
      return static_cast<ZPOS64_T>(-1);
    }
    self->error = 0;
    return static_cast<ZPOS64_T>(position);
  } catch (...) {
    self->error = kTellError;
    return static_cast<ZPOS64_T>(-1);
  }
}

long ZCALLBACK Seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* self = Of(stream);
  if (self == nullptr) return -1;
  std::ios_base::seekdir direction;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: direction = std::ios_base::beg; break;
    case ZLIB_FILEFUNC_SEEK_CUR: direction = std::ios_base::cur; break;
    case ZLIB_FILEFUNC_SEEK_END: direction = std::ios_base::end; break;
    default:
      self->error = kSeekError;
      return -1;
  }
  try {
    self->file->clear();
    self->file->seekg(static_cast<std::streamoff>(offset), direction);
    if (self->file->fail()) {
      self->error = kSeekError;
      return -1;
    }
    self->error = 0;
    return 0;
  } catch (...) {
    self->error = kSeekError;
    return -1;
  }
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
