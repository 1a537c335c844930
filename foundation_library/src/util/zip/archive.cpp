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
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include <mvkfl/util/detail/file_open.h>
#include <mvkfl/util/detail/file_walk.h>

#include "util/zip/archive_file.h"
#include "util/zip/archive_stream.h"
#include "util/zip/entry_kind.h"
#include "util/zip/source_commands.h"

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

// A folder of the tree being added, held by its descriptor while few enough are held; beyond
// that it is opened again from its parent when a file in it is read, and must then be the very
// folder that was listed (no link followed, the same device and inode).
struct Folder {
  std::shared_ptr<Folder> parent;
  std::string name;   // below parent
  std::string shown;  // the path for texts
  dev_t device = 0;
  ino_t inode = 0;
  int fd = -1;
  ~Folder() {
    if (fd >= 0) ::close(fd);
  }
};

// The folders that are not held and were opened again lately.
struct FolderCache {
  size_t held = 0;
  size_t budget = 256;
  std::vector<std::shared_ptr<Folder>> reopened;

  // The folder's descriptor, or -errno.
  int Descriptor(const std::shared_ptr<Folder>& folder) {
    if (folder->fd >= 0) return folder->fd;
    if (!folder->parent) return -EBADF;
    const int at = Descriptor(folder->parent);
    if (at < 0) return at;
    const int fd = util::detail::OpenChildFolder(at, folder->name);
    if (fd < 0) return fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_dev != folder->device || st.st_ino != folder->inode) {
      ::close(fd);
      return -ESTALE;
    }
    folder->fd = fd;
    reopened.push_back(folder);
    if (reopened.size() > 8) {
      ::close(reopened.front()->fd);
      reopened.front()->fd = -1;
      reopened.erase(reopened.begin());
    }
    return fd;
  }
};

// The archive is written when the writer is released: what was added until then.
struct ZipWriter {
  std::unique_ptr<zip::detail::ArchiveFile> output;  // outlives the library's archive
  zip_t* archive = nullptr;
  // Whether every file and folder added may be read by the group, and by others.
  bool groupReads = true;
  bool othersRead = true;
  Deflater deflater;  // lives until the archive is written
  FolderCache folders;
  std::string problem;  // what a file's source met, naming the file
  ~ZipWriter() { Close(); }
  // 0, or the code of the failure to write the archive (nothing is written then).
  int32_t Close() {
    if (archive == nullptr) return 0;
    // The archive grants no reader more than its content does, whatever the umask.
    output->mode = 0600 | (groupReads ? S_IRGRP : 0) | (othersRead ? S_IROTH : 0);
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
  std::shared_ptr<Folder> folder;
  std::string leaf;
  ZipWriter* writer = nullptr;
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

  std::string Shown() const { return folder->shown + "/" + leaf; }

  bool Refuse(int code, int sysError, const std::string& why) {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (writer->problem.empty()) writer->problem = "'" + Shown() + "' " + why;
    zip_error_set(&error, code, sysError);
    return false;
  }

  // The listed file, opened beneath its held folder without following a link and without
  // blocking (a FIFO swapped in opens at once and is refused by its descriptor).
  bool OpenListed() {
    const int at = writer->folders.Descriptor(folder);
    if (at < 0) return Refuse(ZIP_ER_OPEN, -at, "cannot be opened: its folder is not the one listed any more.");
    util::detail::Opened opened = util::detail::OpenExisting(leaf, O_RDONLY, util::detail::Accept::kRegular, at);
    if (!opened) {
      // The text names the file by its whole path.
      const std::string why = opened.problem.substr(std::min(opened.problem.size(), leaf.size() + 3));
      return Refuse(ZIP_ER_OPEN, opened.error, why + ".");
    }
    fd = opened.fd.Release();
    const struct stat& st = opened.st;
    if (st.st_dev != device || st.st_ino != inode) return Refuse(ZIP_ER_OPEN, 0, "is not the file that was listed any more.");
    return true;
  }

  // The whole file into the deflater's buffers: what it holds when it is read (a log may grow
  // meanwhile), and the size and CRC of exactly that. Deflated again after another file used
  // the buffers, it must give the same bytes.
  bool Deflate() {
    Deflater& d = *deflater;
    if (!OpenListed()) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Refuse(ZIP_ER_READ, errno, "cannot be read.");
    const uint64_t now = deflated ? size : std::min<uint64_t>(static_cast<uint64_t>(st.st_size), Deflater::kLargest);
    d.in.resize(now);
    const ssize_t read = util::detail::ReadAll(fd, d.in.data(), now);
    if (read < 0) {
      const int e = errno;
      return Refuse(ZIP_ER_READ, e, "cannot be read: " + std::error_code(e, std::generic_category()).message() + ".");
    }
    const size_t got = static_cast<size_t>(read);
    ::close(fd);
    fd = -1;
    const uint32_t sum = static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), d.in.data(), static_cast<uInt>(got)));
    if (deflated && (got != size || sum != crc)) return Refuse(ZIP_ER_CHANGED, 0, "changed while the archive was written.");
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
    crc = sum;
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
        // No more than the size the library was told: bytes appended since are not this entry's.
        const ssize_t n = util::detail::ReadAll(self->fd, data, std::min<uint64_t>(length, self->size - self->at));
        if (n < 0) {
          zip_error_set(&self->error, ZIP_ER_READ, errno);
          return -1;
        }
        self->at += static_cast<uint64_t>(n);
        return n;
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
        return zip::detail::SourceCommands({ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE});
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

// A failure to add what the walk met: the table's code and a text naming the path.
struct Added {
  int32_t code = 0;
  std::string problem;
};

Added Refused(int32_t code, const std::string& shown, const std::string& why) { return {code, "'" + shown + "' " + why}; }

Added FromErrno(int error, const std::string& shown) {
  const int32_t code = error == ENOENT ? zip::detail::kExistError : zip::detail::kOpenError;
  return Refused(code, shown, "cannot be opened: " + std::error_code(error, std::generic_category()).message() + ".");
}

std::string Message(int error) { return std::error_code(error, std::generic_category()).message(); }

int32_t SetAttributes(ZipWriter& zip, zip_int64_t index, const struct stat& st, zip_uint32_t extra) {
  const auto i = static_cast<zip_uint64_t>(index);
  if (zip_file_set_external_attributes(zip.archive, i, 0, ZIP_OPSYS_UNIX,
                                       (static_cast<zip_uint32_t>(st.st_mode & 0xFFFF) << 16) | extra) != 0 ||
      zip_file_set_mtime(zip.archive, i, st.st_mtime, 0) != 0)
    return zip.LastCode();
  return 0;
}

// The name `leaf` in the held folder, and for a folder everything below it, walked by
// descriptors: nothing is reached through a link, and each file is read through the folder the
// walk opened. Entry names start with `name`.
Added AddBeneath(ZipWriter& zip, const std::shared_ptr<Folder>& folder, const std::string& leaf,
                 const std::string& name, const Skip& skip) {
  const std::string shown = folder->shown == "/" ? "/" + leaf : folder->shown + "/" + leaf;
  struct stat st {};
  if (::fstatat(folder->fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return FromErrno(errno, shown);
  if (skip.present && st.st_dev == skip.device && st.st_ino == skip.inode) return {};
  if (S_ISDIR(st.st_mode)) {
    if ((st.st_mode & (S_IRGRP | S_IXGRP)) != (S_IRGRP | S_IXGRP)) zip.groupReads = false;
    if ((st.st_mode & (S_IROTH | S_IXOTH)) != (S_IROTH | S_IXOTH)) zip.othersRead = false;
    const int fd = util::detail::OpenChildFolder(folder->fd, leaf);
    if (fd == -ELOOP || fd == -ENOTDIR) return Refused(zip::detail::kOpenError, shown, "changed while it was listed.");
    if (fd < 0) return FromErrno(-fd, shown);
    auto child = std::make_shared<Folder>();
    child->parent = folder;
    child->name = leaf;
    child->shown = shown;
    child->fd = fd;
    // What the descriptor holds is what is archived.
    if (::fstat(fd, &st) != 0) return FromErrno(errno, shown);
    child->device = st.st_dev;
    child->inode = st.st_ino;
    const zip_int64_t index = zip_dir_add(zip.archive, name.c_str(), ZIP_FL_ENC_GUESS);
    if (index < 0) return {zip.LastCode(), ""};
    if (const int32_t rc = SetAttributes(zip, index, st, kWindowsDirectory); rc != 0) return {rc, ""};
    std::vector<std::string> children;
    if (const int rc = util::detail::ListFolder(fd, children); rc != 0)
      return Refused(zip::detail::kReadError, shown, "cannot be listed: " + Message(-rc) + ".");
    for (const auto& each : children)
      if (Added added = AddBeneath(zip, child, each, name + "/" + each, skip); added.code != 0) return added;
    // Few folders stay held; the others are opened again, checked, when their files are read.
    if (zip.folders.held < zip.folders.budget) {
      ++zip.folders.held;
    } else {
      ::close(child->fd);
      child->fd = -1;
    }
    return {};
  }
  if (S_ISLNK(st.st_mode)) {
    // Stored as the link itself: its target is the entry's data.
    std::vector<char> target(PATH_MAX);
    const ssize_t n = ::readlinkat(folder->fd, leaf.c_str(), target.data(), target.size());
    if (n < 0) return Refused(zip::detail::kReadError, shown, "cannot be read as a link: " + Message(errno) + ".");
    void* copy = std::malloc(static_cast<size_t>(n) + 1);
    if (copy == nullptr) return {-4, ""};
    std::memcpy(copy, target.data(), static_cast<size_t>(n));
    zip_source_t* source = zip_source_buffer(zip.archive, copy, static_cast<zip_uint64_t>(n), 1);
    if (source == nullptr) std::free(copy);
    return {AddEntry(zip, name, source, st, ZIP_CM_DEFLATE), ""};
  }
  if (!S_ISREG(st.st_mode)) return {};  // devices, sockets and pipes are no archive content
  if ((st.st_mode & S_IRGRP) == 0) zip.groupReads = false;
  if ((st.st_mode & S_IROTH) == 0) zip.othersRead = false;
  auto* file = new FileSource{folder, leaf, &zip, st.st_dev, st.st_ino, static_cast<uint64_t>(st.st_size),
                              st.st_mtime, &zip.deflater};
  zip_error_init(&file->error);
  zip_source_t* source = zip_source_function(zip.archive, &FileSource::Callback, file);
  if (source == nullptr) {
    zip_error_fini(&file->error);
    delete file;
  }
  return {AddEntry(zip, name, source, st, ZIP_CM_DEFLATE), ""};
}

// One path as the caller gave it: its folders walked under the rule for links in a given path,
// the path itself not followed (a link is stored as a link).
Added AddPath(ZipWriter& zip, const fs::path& path, const Skip& skip) {
  util::detail::WalkedFolder parent = util::detail::OpenParent(path.string());
  if (!parent) {
    const int32_t code = parent.error == ENOENT ? zip::detail::kExistError : zip::detail::kOpenError;
    return {code, parent.problem};
  }
  auto top = std::make_shared<Folder>();
  const fs::path above = path.parent_path();
  top->shown = above.empty() ? "." : above.string();
  struct stat st {};
  if (::fstat(parent.fd, &st) != 0) return FromErrno(errno, top->shown);
  top->device = st.st_dev;
  top->inode = st.st_ino;
  top->fd = parent.Release();
  // The failure's text names a missing path already.
  if (::fstatat(top->fd, parent.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
    return {zip::detail::kExistError, ""};
  return AddBeneath(zip, top, parent.leaf, parent.leaf, skip);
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
  // The archive is made in the destination's folder, reached as a given path is, and held.
  util::detail::WalkedFolder folder = util::detail::OpenParent(destination);
  const auto cannot = [&](int32_t code, const std::string& problem) {
    return Result<void>::Failure(fmt::format("Could not create archive '{}'.  Error: {}{}", destination, code,
                                             problem.empty() ? "" : " " + problem));
  };
  if (!folder) return cannot(zip::detail::kOpenError, folder.problem);
  // The library makes the file only when it writes the archive: a folder that cannot take it
  // fails here, before anything is read.
  if (::faccessat(folder.fd, ".", W_OK | X_OK, AT_EACCESS) != 0)
    return cannot(zip::detail::kOpenError, "");
  Skip skip;
  struct stat st {};
  if (::fstatat(folder.fd, folder.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) skip = {true, st.st_dev, st.st_ino};
  ZipWriter writer;
  writer.output = std::make_unique<zip::detail::ArchiveFile>(destination);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = writer.output->MakeSource(&error);
  if (source != nullptr) writer.archive = zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error);
  const int32_t openCode = FromLibzip(zip_error_code_zip(&error));
  zip_error_fini(&error);
  if (writer.archive == nullptr) {
    if (source != nullptr) zip_source_free(source);
    return cannot(openCode, "");
  }
  for (const auto& path : paths) {
    if (const Added added = AddPath(writer, Named(path), skip); added.code != 0)
      return Result<void>::Failure(fmt::format("Could not add file '{}' to archive '{}'.  Error: {}{}", path,
                                               destination, added.code,
                                               added.problem.empty() ? "" : " " + added.problem));
  }
  // The archive is written here: a failure now means there is no archive, and says so.
  if (const int32_t rc = writer.Close(); rc != 0)
    return cannot(rc, !writer.problem.empty() ? writer.problem : writer.output->problem);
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
