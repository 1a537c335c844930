#include <mvkfl/util/detail/file_open.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace mvkfl::util::detail {

const char* KindOfFile(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return "regular file";
    case S_IFDIR: return "folder";
    case S_IFIFO: return "FIFO";
    case S_IFSOCK: return "socket";
    case S_IFCHR: return "character device";
    case S_IFBLK: return "block device";
    case S_IFLNK: return "symbolic link";
    default: return "special file";
  }
}

Opened OpenExisting(const std::filesystem::path& path, int flags, Accept accept, int folder) {
  Opened opened;
  const auto fail = [&](int error, const std::string& why) {
    opened.fd.Reset();
    opened.error = error;
    opened.problem = "'" + path.string() + "' " + why;
    return std::move(opened);
  };
  if ((flags & (O_CREAT | O_TRUNC)) != 0) return fail(EINVAL, "cannot be opened: creating flags given");
  // O_NONBLOCK: opening a FIFO does not wait for a writer; O_NOCTTY: a terminal is not taken over.
  opened.fd.Reset(::openat(folder, path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!opened.fd) {
    const int error = errno;
    if (error == ELOOP) return fail(error, "is a symbolic link");
    // A FIFO without a reader or a socket refuses the open itself: named for what it is.
    struct stat st {};
    if (error == ENXIO && ::fstatat(folder, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
      return fail(error, std::string("is a ") + KindOfFile(st.st_mode) + ", not a regular file");
    return fail(error, std::string("cannot be opened: ") + std::strerror(error));
  }
  if (::fstat(opened.fd.Get(), &opened.st) != 0) {
    const int error = errno;
    return fail(error, std::string("cannot be examined: ") + std::strerror(error));
  }
  const mode_t type = opened.st.st_mode & S_IFMT;
  const bool device = type == S_IFCHR || type == S_IFBLK;
  if (type != S_IFREG && !(device && accept == Accept::kRegularOrDevice))
    return fail(device ? ENODEV : ENXIO, std::string("is a ") + KindOfFile(opened.st.st_mode) + ", not a regular file");
  if ((flags & O_NONBLOCK) == 0) {
    const int status = ::fcntl(opened.fd.Get(), F_GETFL);
    if (status < 0 || ::fcntl(opened.fd.Get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
      const int error = errno;
      return fail(error, std::string("cannot be opened: ") + std::strerror(error));
    }
  }
  return opened;
}

}  // namespace mvkfl::util::detail
