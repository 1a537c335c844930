#include <mvkfl/filesystem/filesystem.h>
#include <mvkfl/storage/ofstream.h>
#include <mvkfl/util/detail/file_open.h>

#include <ext/stdio_filebuf.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mvkfl::storage {

namespace {

// The open(2) flags of an open mode, as the standard file streams choose them; -1 for a mode they
// refuse.
int OpenFlags(std::ios_base::openmode mode) {
  constexpr int in = std::ios_base::in, out = std::ios_base::out, app = std::ios_base::app,
                trunc = std::ios_base::trunc;
  switch (static_cast<int>(mode & ~(std::ios_base::binary | std::ios_base::ate))) {
    case out:
    case out | trunc: return O_WRONLY | O_CREAT | O_TRUNC;
    case app:
    case out | app: return O_WRONLY | O_CREAT | O_APPEND;
    case in: return O_RDONLY;
    case in | out: return O_RDWR;
    case in | out | trunc: return O_RDWR | O_CREAT | O_TRUNC;
    case in | app:
    case in | out | app: return O_RDWR | O_CREAT | O_APPEND;
    default: return -1;
  }
}

// The file at `file` for this user's content: an existing regular file of this user, opened
// without following a link or blocking, or a new one made here with O_EXCL. Another user's
// file is never written, so it can never hand root's content to that user.
int OpenOwn(const std::filesystem::path& file, int flags, mode_t mode) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto existing = util::detail::OpenExisting(file, flags & (O_ACCMODE | O_APPEND));
    if (existing) {
      // Its bits first, on the descriptor: the file never grants more than asked once it is open.
      if (existing.st.st_uid != ::geteuid() || ::fchmod(existing.fd.Get(), mode) != 0) return -1;
      return existing.fd.Release();
    }
    if (existing.error != ENOENT || (flags & O_CREAT) == 0) return -1;
    const int fd = ::open(file.c_str(), (flags & (O_ACCMODE | O_APPEND)) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (::fchmod(fd, mode) != 0) {
        ::close(fd);
        return -1;
      }
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

}  // namespace

OFStream::FileBuf::~FileBuf() { Close(); }

bool OFStream::FileBuf::Open(const std::filesystem::path& file, int mode, std::filesystem::perms perms) {
  const auto openmode = static_cast<std::ios_base::openmode>(mode);
  util::detail::UniqueFd fd;
  bool truncate = false;
  if (!inner_) {
    const int flags = OpenFlags(openmode);
    if (flags >= 0) {
      // Truncated only through the descriptor, once it proved to be this user's regular file.
      truncate = (flags & O_TRUNC) != 0;
      // The bits asked for, set on the descriptor before anything is written; the umask plays no
      // part.
      const mode_t bits = static_cast<mode_t>(perms & std::filesystem::perms::all);
      fd.Reset(OpenOwn(file, flags & ~O_TRUNC, bits));
    }
  }
  // The access rules of the permission model, recorded under the name; then the name must still
  // be the file that is written. A name refused here (another user's file, a link, a FIFO) is left
  // as it is.
  bool permitted = (fd || inner_) &&
                   mvkfl::filesystem::Permissions(file, perms, mvkfl::filesystem::ExtendedPermissions::None).HasValue();
  struct stat held {};
  struct stat named {};
  if (fd && permitted)
    permitted = ::fstat(fd.Get(), &held) == 0 && ::lstat(file.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
                held.st_ino == named.st_ino && held.st_uid == ::geteuid();
  if (!fd || !permitted || (truncate && ::ftruncate(fd.Get(), 0) != 0)) {
    fd.Reset();
    Close();
    return false;
  }
  const int owned = fd.Release();
  inner_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(owned, openmode);
  if (!inner_->is_open()) {
    inner_.reset();
    ::close(owned);
    return false;
  }
  if ((openmode & std::ios_base::ate) != 0) inner_->pubseekoff(0, std::ios_base::end, openmode);
  return true;
}

void OFStream::FileBuf::Close() {
  if (inner_) inner_->close();
  inner_.reset();
}

bool OFStream::FileBuf::IsOpen() const { return inner_ && inner_->is_open(); }

OFStream::FileBuf::int_type OFStream::FileBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  if (!inner_) return traits_type::eof();
  return inner_->sputc(traits_type::to_char_type(c));
}

std::streamsize OFStream::FileBuf::xsputn(const char_type* s, std::streamsize n) {
  return inner_ ? inner_->sputn(s, n) : 0;
}

int OFStream::FileBuf::sync() { return inner_ ? inner_->pubsync() : -1; }

OFStream::OFStream(const std::string& file, int mode, std::filesystem::perms perms)
    : OFStream(std::filesystem::path(file), mode, perms) {}

OFStream::OFStream(const std::filesystem::path& file, int mode, std::filesystem::perms perms)
    : std::basic_ostream<char>(nullptr), buffer_(std::make_unique<FileBuf>()) {
  // The base class is built before buffer_ exists, so it starts with a null buffer and badbit set;
  // rdbuf attaches the real one and clears the state.
  rdbuf(buffer_.get());
  if (!buffer_->Open(file, mode, perms)) setstate(std::ios_base::failbit);
}

OFStream::~OFStream() = default;

void OFStream::open(const std::string& file, int mode, std::filesystem::perms perms) {
  open(std::filesystem::path(file), mode, perms);
}

void OFStream::open(const std::filesystem::path& file, int mode, std::filesystem::perms perms) {
  // Clears errors left from earlier use, so the state afterwards reflects this open.
  clear();
  if (!buffer_->Open(file, mode, perms)) setstate(std::ios_base::failbit);
}

void OFStream::close() { buffer_->Close(); }

bool OFStream::is_open() const { return buffer_->IsOpen(); }

}  // namespace mvkfl::storage
