#include <mvkfl/util/archive.h>
#include <mvkfl/util/zip.h>

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "util/zip/archive_stream.h"
#include "util/zip/entry_kind.h"

namespace mvkfl::util::archive {

namespace fs = std::filesystem;
using zip::detail::FromLibzip;

namespace {

constexpr zip_uint32_t kWindowsDirectory = zip::detail::kWindowsDirectory;

// One deflate state and its buffers for every small file of an archive: the library would make
// a state of a quarter megabyte per entry.
struct Deflater {
  static constexpr uint64_t kLargest = 1 << 20;  // larger files the library compresses itself
  z_stream stream{};
  bool live = false;
  std::vector<unsigned char> in;
  std::vector<unsigned char> out;
  uint64_t generation = 0;  // whose data the buffers hold

  Deflater() { live = deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflater() {
    if (live) deflateEnd(&stream);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
};

// The archive is written when the writer is released: what was added until then.
struct ZipWriter {
  zip_t* archive = nullptr;
  Deflater deflater;  // lives until the archive is written
  ~ZipWriter() { Close(); }
  // 0, or the code of the failure to write the archive (nothing is written then).
  int32_t Close() {
    if (archive == nullptr) return 0;
    int32_t rc = 0;
    if (zip_close(archive) != 0) {
      rc = LastCode();
      zip_discard(archive);
    }
    archive = nullptr;
    return rc;
  }
  int32_t LastCode() const { return FromLibzip(zip_error_code_zip(zip_get_error(archive))); }
};

// The data of a file added to the archive, read when the archive is written: opened then as the
// very file that was listed (no link followed, the same device and inode), so a name swapped in
// the meantime adds nothing else. A small file is deflated here, when the library first asks for
// its sizes, and handed on compressed.
struct FileSource {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  uint64_t size = 0;
  time_t mtime = 0;
  Deflater* deflater = nullptr;
  int fd = -1;
  zip_error_t error{};
  // Filled when this file was deflated here.
  bool deflated = false;
  uint64_t generation = 0;
  uint64_t compressedSize = 0;
  uint32_t crc = 0;
  uint64_t at = 0;

  bool OpenListed() {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_dev == device && st.st_ino == inode) return true;
    if (fd >= 0) ::close(fd);
    fd = -1;
    zip_error_set(&error, ZIP_ER_OPEN, errno);
    return false;
  }

  // The whole file into the deflater's buffers.
  bool Deflate() {
    Deflater& d = *deflater;
    if (!OpenListed()) return false;
    d.in.resize(size + 1);  // one byte more shows a file that grew
    size_t got = 0;
    for (ssize_t n; got < d.in.size() && (n = ::read(fd, d.in.data() + got, d.in.size() - got)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        zip_error_set(&error, ZIP_ER_READ, errno);
        ::close(fd);
        fd = -1;
        return false;
      }
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    fd = -1;
    if (got > size) {
      zip_error_set(&error, ZIP_ER_CHANGED, 0);
      return false;
    }
    size = got;
    d.out.resize(deflateBound(&d.stream, static_cast<uLong>(size)));
    deflateReset(&d.stream);
    d.stream.next_in = d.in.data();
    d.stream.avail_in = static_cast<uInt>(size);
    d.stream.next_out = d.out.data();
    d.stream.avail_out = static_cast<uInt>(d.out.size());
    if (deflate(&d.stream, Z_FINISH) != Z_STREAM_END) {
      zip_error_set(&error, ZIP_ER_ZLIB, 0);
      return false;
    }
    compressedSize = d.out.size() - d.stream.avail_out;
    crc = static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), d.in.data(), static_cast<uInt>(size)));
    generation = ++d.generation;
    deflated = true;
    return true;
  }

  bool Small() const { return deflater != nullptr && deflater->live && size <= Deflater::kLargest; }

  static zip_int64_t Callback(void* user, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* self = static_cast<FileSource*>(user);
    switch (command) {
      case ZIP_SOURCE_OPEN:
        self->at = 0;
        if (self->Small()) {
          // The buffers hold another file's data once the library moved on: deflate again.
          if (self->generation != self->deflater->generation && !self->Deflate()) return -1;
          return 0;
        }
        return self->OpenListed() ? 0 : -1;
      case ZIP_SOURCE_READ: {
        if (self->Small()) {
          const uint64_t n = std::min<uint64_t>(length, self->compressedSize - self->at);
          std::memcpy(data, self->deflater->out.data() + self->at, n);
          self->at += n;
          return static_cast<zip_int64_t>(n);
        }
        for (;;) {
          const ssize_t n = ::read(self->fd, data, length);
          if (n >= 0) return n;
          if (errno == EINTR) continue;
          zip_error_set(&self->error, ZIP_ER_READ, errno);
          return -1;
        }
      }
      case ZIP_SOURCE_CLOSE:
        if (self->fd >= 0) ::close(self->fd);
        self->fd = -1;
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &self->error);
        if (st == nullptr) return -1;
        if (self->Small() && !self->deflated && !self->Deflate()) return -1;
        zip_stat_init(st);
        st->size = self->size;
        st->mtime = self->mtime;
        st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        if (self->deflated) {
          st->comp_size = self->compressedSize;
          st->comp_method = ZIP_CM_DEFLATE;
          st->crc = self->crc;
          st->encryption_method = ZIP_EM_NONE;
          st->valid |= ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC | ZIP_STAT_ENCRYPTION_METHOD;
        }
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR: return zip_error_to_data(&self->error, data, length);
      case ZIP_SOURCE_FREE:
        if (self->fd >= 0) ::close(self->fd);
        zip_error_fini(&self->error);
        delete self;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      default: zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
  }
};

// Adds the source under name (the library takes the source, also on failure) with its mode and
// time; the entry's index or a code.
int32_t AddEntry(ZipWriter& zip, const std::string& name, zip_source_t* source, const struct stat& st,
                 zip_int32_t method) {
  if (source == nullptr) return zip.LastCode();
  // The UTF-8 name flag goes only to names that are UTF-8 (and not plain ASCII).
  const zip_int64_t index = zip_file_add(zip.archive, name.c_str(), source, ZIP_FL_ENC_GUESS);
  if (index < 0) {
    zip_source_free(source);
    return zip.LastCode();
  }
  const auto i = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(zip.archive, i, method, method == ZIP_CM_STORE ? 0 : 9) != 0 ||
      zip_file_set_external_attributes(zip.archive, i, 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(st.st_mode & 0xFFFF) << 16) != 0 ||
      zip_file_set_mtime(zip.archive, i, st.st_mtime, 0) != 0)
    return zip.LastCode();
  return 0;
}

struct Skip {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
};

// One path and, for a directory, everything below it; names relative to base. The archive being
// written is skipped wherever it turns up.
int32_t AddPath(ZipWriter& zip, const fs::path& path, const fs::path& base, const Skip& skip) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? zip::detail::kExistError : zip::detail::kOpenError;
  if (skip.present && st.st_dev == skip.device && st.st_ino == skip.inode) return 0;
  const std::string name = path.lexically_relative(base).generic_string();
  if (S_ISLNK(st.st_mode)) {
    // Stored as the link itself: its target is the entry's data.
    std::vector<char> target(PATH_MAX);
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return zip::detail::kReadError;
    void* copy = std::malloc(static_cast<size_t>(n) + 1);
    if (copy == nullptr) return -4;
    std::memcpy(copy, target.data(), static_cast<size_t>(n));
    zip_source_t* source = zip_source_buffer(zip.archive, copy, static_cast<zip_uint64_t>(n), 1);
    if (source == nullptr) std::free(copy);
    return AddEntry(zip, name, source, st, ZIP_CM_DEFLATE);
  }
  if (S_ISDIR(st.st_mode)) {
    const zip_int64_t index = zip_dir_add(zip.archive, name.c_str(), ZIP_FL_ENC_GUESS);
    if (index < 0) return zip.LastCode();
    const auto i = static_cast<zip_uint64_t>(index);
    if (zip_file_set_external_attributes(zip.archive, i, 0, ZIP_OPSYS_UNIX,
                                         (static_cast<zip_uint32_t>(st.st_mode & 0xFFFF) << 16) | kWindowsDirectory) != 0 ||
        zip_file_set_mtime(zip.archive, i, st.st_mtime, 0) != 0)
      return zip.LastCode();
    std::vector<fs::path> children;
    std::error_code ec;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
    if (ec) return zip::detail::kReadError;
    std::sort(children.begin(), children.end());
    for (const auto& child : children)
      if (const int32_t rc = AddPath(zip, child, base, skip); rc != 0) return rc;
    return 0;
  }
  if (!S_ISREG(st.st_mode)) return 0;  // devices, sockets and pipes are no archive content
  auto* file = new FileSource{path.string(), st.st_dev, st.st_ino, static_cast<uint64_t>(st.st_size), st.st_mtime,
                              &zip.deflater};
  zip_error_init(&file->error);
  zip_source_t* source = zip_source_function(zip.archive, &FileSource::Callback, file);
  if (source == nullptr) {
    zip_error_fini(&file->error);
    delete file;
  }
  return AddEntry(zip, name, source, st, ZIP_CM_DEFLATE);
}

// What a path adds: a folder named "." or ".." stands for the folder it names, as any other.
fs::path Named(const std::string& path) {
  fs::path p = fs::path(path).lexically_normal();
  if (!p.has_filename()) p = p.parent_path();
  if (p.filename() == "." || p.filename() == "..") {
    std::error_code ec;
    const fs::path absolute = fs::absolute(p, ec).lexically_normal();
    if (!ec) p = absolute.has_filename() ? absolute : absolute.parent_path();
  }
  return p;
}

}  // namespace

Result<void> Compress(const std::vector<std::string>& paths, const std::string& destination) {
  if (paths.empty()) return Result<void>::Failure("No paths have been provided to compress.");
  if (destination.empty()) return Result<void>::Failure("No destination file path for compression has been provided.");
  ZipWriter writer;
  int error = 0;
  // The library makes the file only when it writes the archive: a folder that cannot take it
  // fails here, before anything is read.
  const fs::path folder = fs::path(destination).parent_path();
  if (::access(folder.empty() ? "." : folder.c_str(), W_OK | X_OK) != 0)
    return Result<void>::Failure(
        fmt::format("Could not create archive '{}'.  Error: {}", destination, zip::detail::kOpenError));
  writer.archive = zip_open(destination.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (writer.archive == nullptr)
    return Result<void>::Failure(fmt::format("Could not create archive '{}'.  Error: {}", destination, FromLibzip(error)));
  Skip skip;
  struct stat st {};
  if (::stat(destination.c_str(), &st) == 0) skip = {true, st.st_dev, st.st_ino};
  for (const auto& path : paths) {
    const fs::path named = Named(path);
    if (const int32_t rc = AddPath(writer, named, named.parent_path(), skip); rc != 0)
      return Result<void>::Failure(
          fmt::format("Could not add file '{}' to archive '{}'.  Error: {}", path, destination, rc));
  }
  // The archive is written here: a failure now means there is no archive, and says so.
  if (const int32_t rc = writer.Close(); rc != 0)
    return Result<void>::Failure(fmt::format("Could not create archive '{}'.  Error: {}", destination, rc));
  return Result<void>();
}

Result<void> Extract(const std::string& archive, const std::string& destination) {
  try {
    zip::Reader reader(archive);
    reader.ExtractAll(destination);
    return Result<void>();
  } catch (const std::exception& e) {
    return Result<void>::Failure(
        fmt::format("Could not extract files from archive '{}'.  Error: {}", archive, e.what()));
  }
}

}  // namespace mvkfl::util::archive
