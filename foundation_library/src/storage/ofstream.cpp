#include <mvkfl/filesystem/filesystem.h>
#include <mvkfl/storage/ofstream.h>

#include <ext/stdio_filebuf.h>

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

}  // namespace

OFStream::FileBuf::~FileBuf() { Close(); }

bool OFStream::FileBuf::Open(const std::filesystem::path& file, int mode, std::filesystem::perms perms) {
  const auto openmode = static_cast<std::ios_base::openmode>(mode);
  int fd = -1;
  bool truncate = false;
  if (!inner_) {
    const int flags = OpenFlags(openmode);
    if (flags >= 0) {
      // The name is opened once, without following a link, and truncated only through that
      // descriptor once it proved to be a regular file that takes the permissions.
      truncate = (flags & O_TRUNC) != 0;
      fd = ::open(file.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
      struct stat st {};
      if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
                      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)) {
        ::close(fd);
        fd = -1;
      }
    }
  }
  const bool permitted = mvkfl::filesystem::Permissions(file, perms, mvkfl::filesystem::ExtendedPermissions::None).HasValue();
  if (fd < 0 || !permitted || (truncate && ::ftruncate(fd, 0) != 0)) {
    if (fd >= 0) ::close(fd);
    Close();
    return false;
  }
  inner_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, openmode);
  if (!inner_->is_open()) {
    inner_.reset();
    ::close(fd);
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
  rdbuf(buffer_.get());
  if (!buffer_->Open(file, mode, perms)) setstate(std::ios_base::failbit);
}

OFStream::~OFStream() = default;

void OFStream::open(const std::string& file, int mode, std::filesystem::perms perms) {
  open(std::filesystem::path(file), mode, perms);
}

void OFStream::open(const std::filesystem::path& file, int mode, std::filesystem::perms perms) {
  clear();
  if (!buffer_->Open(file, mode, perms)) setstate(std::ios_base::failbit);
}

void OFStream::close() { buffer_->Close(); }

bool OFStream::is_open() const { return buffer_->IsOpen(); }

}  // namespace mvkfl::storage
