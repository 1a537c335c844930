/*
 * Loads system files into memory, either as raw bytes or as an array of utmp records built on top
 * of the raw read. Failures come back as errno values rather than through the last error.
 */
#include "system_files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace win32::detail {

int ReadWholeFile(const char* path, size_t limit, std::vector<unsigned char>* out) {
  out->clear();
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int result = 0;
  unsigned char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = errno;
      break;
    }
    if (n == 0) break;
    // Tested before the append, so the buffer never grows past the limit; a file of exactly
    // `limit` bytes still passes.
    if (out->size() + static_cast<size_t>(n) > limit) {
      result = EFBIG;
      break;
    }
    out->insert(out->end(), chunk, chunk + n);
  }
  ::close(fd);
  return result;
}

int ReadLoginRecords(const char* path, std::vector<struct utmp>* records) {
  // wtmp grows for years; a gigabyte holds millions of logins.
  constexpr size_t kLimit = size_t{1} << 30;
  std::vector<unsigned char> bytes;
  const int result = ReadWholeFile(path, kLimit, &bytes);
  records->clear();
  if (result != 0) return result;
  // Integer division drops a partial record at the end: two and a half records' worth of bytes
  // gives two.
  records->resize(bytes.size() / sizeof(struct utmp));
  if (!records->empty()) std::memcpy(records->data(), bytes.data(), records->size() * sizeof(struct utmp));
  return 0;
}

}  // namespace win32::detail
