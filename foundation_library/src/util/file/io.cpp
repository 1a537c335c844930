#include <mvkfl/util/detail/file_open.h>

#include <cerrno>
#include <unistd.h>

namespace mvkfl::util::detail {

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

ssize_t ReadAll(int fd, void* data, size_t size) {
  char* at = static_cast<char*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, at + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace mvkfl::util::detail

namespace mvkfl::util::detail {

DescriptorWriter::DescriptorWriter(int fd, size_t buffer) : fd_(fd), buffer_(buffer == 0 ? 1 : buffer) {
  setp(buffer_.data(), buffer_.data() + buffer_.size());
}

DescriptorWriter::~DescriptorWriter() = default;

bool DescriptorWriter::Flush() {
  if (failed_) return false;
  const size_t pending = static_cast<size_t>(pptr() - pbase());
  if (pending > 0 && !WriteAll(fd_, pbase(), pending)) {
    failed_ = true;
    return false;
  }
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  return true;
}

DescriptorWriter::int_type DescriptorWriter::overflow(int_type c) {
  if (!Flush()) return traits_type::eof();
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  ++written_;
  return c;
}

std::streamsize DescriptorWriter::xsputn(const char_type* s, std::streamsize n) {
  if (failed_ || n <= 0) return failed_ ? 0 : n;
  const size_t count = static_cast<size_t>(n);
  if (count <= static_cast<size_t>(epptr() - pptr())) {
    traits_type::copy(pptr(), s, count);
    pbump(static_cast<int>(count));
  } else {
    // Larger than what is left: the buffer goes first, then the block straight to the file.
    if (!Flush()) return 0;
    if (count < buffer_.size()) {
      traits_type::copy(pptr(), s, count);
      pbump(static_cast<int>(count));
    } else if (!WriteAll(fd_, s, count)) {
      failed_ = true;
      return 0;
    }
  }
  written_ += count;
  return n;
}

int DescriptorWriter::sync() { return Flush() ? 0 : -1; }

DescriptorWriter::pos_type DescriptorWriter::seekoff(off_type off, std::ios_base::seekdir dir,
                                                     std::ios_base::openmode which) {
  if (off == 0 && dir == std::ios_base::cur && (which & std::ios_base::out)) return pos_type(off_type(written_));
  return pos_type(off_type(-1));
}

}  // namespace mvkfl::util::detail
