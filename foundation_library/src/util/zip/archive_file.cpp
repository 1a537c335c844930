#include "util/zip/archive_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <system_error>

namespace mvkfl::util::zip::detail {

namespace {

std::string Message(int error) { return std::error_code(error, std::generic_category()).message(); }

zip_int64_t Failed(ArchiveFile& self, int code, int sysError, const std::string& what) {
  if (self.problem.empty()) self.problem = what + ": " + Message(sysError) + ".";
  zip_error_set(&self.error, code, sysError);
  return -1;
}

void Drop(ArchiveFile& self) {
  if (self.fd >= 0) ::close(self.fd);
  self.fd = -1;
  if (!self.temporary.empty()) ::unlinkat(self.folder, self.temporary.c_str(), 0);
  self.temporary.clear();
}

bool WriteAll(int fd, const char* data, uint64_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    data += n;
    size -= static_cast<uint64_t>(n);
  }
  return true;
}

zip_int64_t Callback(void* user, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto& self = *static_cast<ArchiveFile*>(user);
  switch (command) {
    case ZIP_SOURCE_STAT: {
      // Always a new, empty archive (opened to be truncated): whatever stands at the name is
      // replaced whole.
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &self.error);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      st->size = 0;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_BEGIN_WRITE: {
      Drop(self);
      std::random_device random;
      for (int attempt = 0; attempt < 16 && self.fd < 0; ++attempt) {
        self.temporary = "." + self.leaf + "." + std::to_string(random()) + ".tmp";
        self.fd = ::openat(self.folder, self.temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (self.fd < 0 && errno != EEXIST) break;
      }
      if (self.fd < 0) {
        const int e = errno;
        self.temporary.clear();
        return Failed(self, ZIP_ER_TMPOPEN, e, "'" + self.shown + "' could not be created");
      }
      self.length = 0;
      return 0;
    }
    case ZIP_SOURCE_WRITE: {
      const off_t at = ::lseek(self.fd, 0, SEEK_CUR);
      if (!WriteAll(self.fd, static_cast<const char*>(data), length))
        return Failed(self, ZIP_ER_WRITE, errno, "'" + self.shown + "' could not be written");
      self.length = std::max<uint64_t>(self.length, static_cast<uint64_t>(at) + length);
      return static_cast<zip_int64_t>(length);
    }
    case ZIP_SOURCE_SEEK_WRITE: {
      const off_t at = ::lseek(self.fd, 0, SEEK_CUR);
      const zip_int64_t to = zip_source_seek_compute_offset(static_cast<zip_uint64_t>(at), self.length, data, length,
                                                            &self.error);
      if (to < 0) return -1;
      if (::lseek(self.fd, to, SEEK_SET) < 0) return Failed(self, ZIP_ER_SEEK, errno, "'" + self.shown + "'");
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE: {
      const off_t at = ::lseek(self.fd, 0, SEEK_CUR);
      if (at < 0) return Failed(self, ZIP_ER_TELL, errno, "'" + self.shown + "'");
      return at;
    }
    case ZIP_SOURCE_COMMIT_WRITE: {
      // The mode first, so that the archive never grants more than its content.
      if (::fchmod(self.fd, self.mode) != 0 || ::fsync(self.fd) != 0) {
        const int e = errno;
        Drop(self);
        return Failed(self, ZIP_ER_WRITE, e, "'" + self.shown + "' could not be written");
      }
      if (::renameat(self.folder, self.temporary.c_str(), self.folder, self.leaf.c_str()) != 0) {
        const int e = errno;
        Drop(self);
        return Failed(self, ZIP_ER_RENAME, e, "'" + self.shown + "' could not be replaced");
      }
      self.temporary.clear();
      ::close(self.fd);
      self.fd = -1;
      ::fsync(self.folder);
      return 0;
    }
    case ZIP_SOURCE_ROLLBACK_WRITE: Drop(self); return 0;
    case ZIP_SOURCE_REMOVE: return 0;  // an empty archive: nothing was made
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_CLOSE: return 0;
    case ZIP_SOURCE_READ: return 0;
    case ZIP_SOURCE_SEEK:
    case ZIP_SOURCE_TELL: return 0;
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&self.error, data, length);
    case ZIP_SOURCE_FREE: return 0;  // the file belongs to the writer
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
          ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_COMMIT_WRITE,
          ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE,
          -1);
    default: zip_error_set(&self.error, ZIP_ER_OPNOTSUPP, 0); return -1;
  }
}

}  // namespace

ArchiveFile::ArchiveFile(int held, std::string name, std::string path)
    : folder(held), leaf(std::move(name)), shown(std::move(path)) {
  zip_error_init(&error);
}

ArchiveFile::~ArchiveFile() {
  Drop(*this);
  if (folder >= 0) ::close(folder);
  zip_error_fini(&error);
}

zip_source_t* ArchiveFile::MakeSource(zip_error_t* out) { return zip_source_function_create(&Callback, this, out); }

}  // namespace mvkfl::util::zip::detail
