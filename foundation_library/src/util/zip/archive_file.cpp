/*
 * Lets libzip write a new archive through a callback, with the bytes going to a Publication that
 * is made when the library begins writing and dropped on commit or rollback. Callback runs each
 * command against the ArchiveFile passed as user data, so that object carries the descriptor, the
 * length reached and the first problem from one command to the next. The mode has to be set before
 * writing begins, since it is handed over at that moment.
 */
#include "util/zip/archive_file.h"

#include "util/zip/source_commands.h"

#include <mvkfl/util/detail/file_open.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace mvkfl::util::zip::detail {

namespace {

// Keeps the first message, so that a later failure following from it does not hide the cause; the
// libzip code is replaced each time.
zip_int64_t Failed(ArchiveFile& self, int code, int sysError, const std::string& what) {
  if (self.problem.empty()) self.problem = what;
  zip_error_set(&self.error, code, sysError);
  return -1;
}

std::string Message(int error) { return std::error_code(error, std::generic_category()).message(); }

zip_int64_t Callback(void* user, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto& self = *static_cast<ArchiveFile*>(user);
  const int fd = self.file ? self.file->Descriptor() : -1;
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
      util::detail::PublishOptions options;
      options.mode = self.mode;
      self.file = std::make_unique<util::detail::Publication>(self.destination, options);
      if (!*self.file) {
        // Error and text are copied out before the reset, which destroys the object they come
        // from.
        const int e = self.file->Error();
        const std::string why = self.file->Problem();
        self.file.reset();
        return Failed(self, ZIP_ER_TMPOPEN, e, why);
      }
      self.length = 0;
      return 0;
    }
    case ZIP_SOURCE_WRITE: {
      // The place before the write decides the new length: 30 bytes rewritten at 100 in a file of
      // 1000 end at 130, so the length stays 1000.
      const off_t at = ::lseek(fd, 0, SEEK_CUR);
      if (at < 0 || !util::detail::WriteAll(fd, data, length)) {
        // errno is saved first, as building the message may change it.
        const int e = errno;
        return Failed(self, ZIP_ER_WRITE, e, "'" + self.destination + "' could not be written: " + Message(e) + ".");
      }
      self.length = std::max<uint64_t>(self.length, static_cast<uint64_t>(at) + length);
      return static_cast<zip_int64_t>(length);
    }
    case ZIP_SOURCE_SEEK_WRITE: {
      const off_t at = ::lseek(fd, 0, SEEK_CUR);
      // An offset counted from the end uses the length tracked here. On a bad request the helper
      // fills in the error itself, so Failed is not called.
      const zip_int64_t to =
          zip_source_seek_compute_offset(static_cast<zip_uint64_t>(at), self.length, data, length, &self.error);
      if (to < 0) return -1;
      if (::lseek(fd, to, SEEK_SET) < 0) return Failed(self, ZIP_ER_SEEK, errno, "");
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE: {
      const off_t at = ::lseek(fd, 0, SEEK_CUR);
      return at >= 0 ? at : Failed(self, ZIP_ER_TELL, errno, "");
    }
    case ZIP_SOURCE_COMMIT_WRITE: {
      // The Publication goes whether or not the commit worked, so its error and text are taken
      // before that.
      const bool done = self.file->Commit();
      const int e = self.file->Error();
      const std::string why = self.file->Problem();
      self.file.reset();
      return done ? 0 : Failed(self, ZIP_ER_WRITE, e, why);
    }
    case ZIP_SOURCE_ROLLBACK_WRITE: self.file.reset(); return 0;
    case ZIP_SOURCE_REMOVE: return 0;  // an empty archive: nothing was made
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_READ:
    case ZIP_SOURCE_SEEK:
    case ZIP_SOURCE_TELL:
    case ZIP_SOURCE_FREE: return 0;  // nothing is read back; the file belongs to the writer
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&self.error, data, length);
    case ZIP_SOURCE_SUPPORTS:
      return SourceCommands({ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
                             ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS,
                             ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE,
                             ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE});
    default: zip_error_set(&self.error, ZIP_ER_OPNOTSUPP, 0); return -1;
  }
}

}  // namespace

ArchiveFile::ArchiveFile(std::string path) : destination(std::move(path)) { zip_error_init(&error); }

ArchiveFile::~ArchiveFile() {
  file.reset();  // an unfinished temporary goes
  zip_error_fini(&error);
}

zip_source_t* ArchiveFile::MakeSource(zip_error_t* out) { return zip_source_function_create(&Callback, this, out); }

}  // namespace mvkfl::util::zip::detail
