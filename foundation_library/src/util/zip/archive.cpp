/*
 * Packs files, links and directory trees into a new zip archive with minizip, and unpacks archives
 * through zip::Reader. Compress opens the archive and calls AddPath for each path; AddPath
 * recurses into directories and takes each entry through OpenEntry, its data if it has some, and
 * zipCloseFileInZip, as one entry must end before the next begins. Failures travel up as integer
 * codes until Compress words them, and ZipWriter closes the archive on every way out.
 */
#include <mvkfl/util/archive.h>
#include <mvkfl/util/zip.h>

#include <minizip/zip.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "util/zip/entry_kind.h"

namespace mvkfl::util::archive {

namespace fs = std::filesystem;

namespace {

constexpr int kOpenError = -111;
constexpr int kExistError = -107;
constexpr int kReadError = -115;
// The host number sits in the high byte: (3 << 8) | 30 is 798, and KindOf shifts right by 8 to get
// the 3 back before it reads the mode bits.
constexpr uint32_t kVersionMadeByUnix = (zip::detail::kMadeByUnix << 8) | 30;
constexpr int kUtf8Names = 1 << 11;

struct ZipWriter {
  zipFile file = nullptr;
  ~ZipWriter() {
    if (file != nullptr) zipClose(file, nullptr);  // a failure here is not reported
  }
};

uLong DosDate(time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  if (local.tm_year < 80) return (1 << 5) | 1;  // 1980-01-01, the first date there is
  // MS-DOS packing: years since 1980, month, day, hour, minute and halved seconds. 2024-03-15
  // 10:30:42 packs as 44, 3, 15, 10, 30 and 21, so odd seconds are rounded down.
  return (static_cast<uLong>(local.tm_year - 80) << 25) | (static_cast<uLong>(local.tm_mon + 1) << 21) |
         (static_cast<uLong>(local.tm_mday) << 16) | (static_cast<uLong>(local.tm_hour) << 11) |
         (static_cast<uLong>(local.tm_min) << 5) | (static_cast<uLong>(local.tm_sec / 2));
}

int OpenEntry(zipFile zip, const std::string& name, const struct stat& st, bool large) {
  zip_fileinfo info{};
  info.dosDate = DosDate(st.st_mtime);
  // The Unix mode goes in the upper 16 bits, where KindOf and PermissionsOf look for it: a regular
  // file with 0644 has mode 0x81A4 and gives 0x81A40000.
  info.external_fa = static_cast<uLong>(st.st_mode & 0xFFFF) << 16;
  if (S_ISDIR(st.st_mode)) info.external_fa |= zip::detail::kWindowsDirectory;
  const bool stored = S_ISDIR(st.st_mode);
  return zipOpenNewFileInZip4_64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                 stored ? 0 : Z_DEFLATED, stored ? 0 : 9, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                 Z_DEFAULT_STRATEGY, nullptr, 0, kVersionMadeByUnix, kUtf8Names, large ? 1 : 0);
}

// The library takes an unsigned length, so larger data goes in pieces of at most 1 MiB; a size of
// 0 returns ZIP_OK without a call.
int Write(zipFile zip, const char* data, size_t size) {
  while (size > 0) {
    const unsigned n = static_cast<unsigned>(std::min<size_t>(size, 1u << 20));
    if (const int rc = zipWriteInFileInZip(zip, data, n); rc != ZIP_OK) return rc;
    data += n;
    size -= n;
  }
  return ZIP_OK;
}

// One path and, for a directory, everything below it; names relative to base.
int AddPath(zipFile zip, const fs::path& path, const fs::path& base) {
  struct stat st {};
  // lstat does not follow links, so the link branch below sees the link and not what it points to.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? kExistError : kOpenError;
  std::string name = path.lexically_relative(base).generic_string();
  if (S_ISLNK(st.st_mode)) {
    // Stored as the link itself: its target is the entry's data.
    std::vector<char> target(PATH_MAX);
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return kReadError;
    if (int rc = OpenEntry(zip, name, st, false); rc != ZIP_OK) return rc;
    if (int rc = Write(zip, target.data(), static_cast<size_t>(n)); rc != ZIP_OK) return rc;
    return zipCloseFileInZip(zip);
  }
  if (S_ISDIR(st.st_mode)) {
    // The trailing slash marks a directory by name. Its entry is written and closed before the
    // children, so an empty directory is kept too.
    if (int rc = OpenEntry(zip, name + "/", st, false); rc != ZIP_OK) return rc;
    if (int rc = zipCloseFileInZip(zip); rc != ZIP_OK) return rc;
    std::vector<fs::path> children;
    std::error_code ec;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
    if (ec) return kReadError;
    // The iteration order of a directory is unspecified; sorting gives the same tree the same
    // entry order.
    std::sort(children.begin(), children.end());
    for (const auto& child : children)
      if (int rc = AddPath(zip, child, base); rc != ZIP_OK) return rc;
    return ZIP_OK;
  }
  if (!S_ISREG(st.st_mode)) return ZIP_OK;  // devices, sockets and pipes are no archive content
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return kOpenError;
  // From this size on, the classic 32-bit size fields no longer suffice and the entry needs the
  // zip64 form, which has to be chosen before its data is written.
  int rc = OpenEntry(zip, name, st, st.st_size >= 0xFFFFFFFFLL);
  std::vector<char> buffer(1 << 16);
  while (rc == ZIP_OK) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) rc = kReadError;
    if (n <= 0) break;
    rc = Write(zip, buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  // The descriptor is already closed here. An entry left open by a failure is ended by zipClose in
  // ~ZipWriter.
  if (rc != ZIP_OK) return rc;
  return zipCloseFileInZip(zip);
}

}  // namespace

Result<void> Compress(const std::vector<std::string>& paths, const std::string& destination) {
  if (paths.empty()) return Result<void>::Failure("No paths have been provided to compress.");
  if (destination.empty()) return Result<void>::Failure("No destination file path for compression has been provided.");
  ZipWriter writer;
  writer.file = zipOpen64(destination.c_str(), APPEND_STATUS_CREATE);
  if (writer.file == nullptr)
    return Result<void>::Failure(fmt::format("Could not create archive '{}'.  Error: {}", destination, kOpenError));
  for (const auto& path : paths) {
    const fs::path p = fs::path(path).lexically_normal();
    // A trailing slash leaves an empty filename, so "/srv/data/" becomes "/srv/data". With its
    // parent "/srv" as base, the entries are named "data/" and "data/...", the same as without the
    // slash.
    const fs::path trimmed = p.has_filename() ? p : p.parent_path();
    if (const int rc = AddPath(writer.file, trimmed, trimmed.parent_path()); rc != ZIP_OK)
      return Result<void>::Failure(
          fmt::format("Could not add file '{}' to archive '{}'.  Error: {}", path, destination, rc));
  }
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
