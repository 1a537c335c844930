/*
 * Reads zip archives through minizip and extracts them to disk. The constructor opens the archive
 * over an ArchiveStream, and Walk records the entries with their positions, so OpenEntry can jump
 * to one by name. The library has one current entry at a time, which Impl::open tracks; ReadEntry,
 * ExtractEntry and CloseEntry work on it. ExtractAll takes the entries in archive order, checks
 * each name and writes it through Save, which also checks the folders and links on the way.
 * Library codes end up as runtime_error messages.
 */
#include <mvkfl/util/zip.h>

#include <minizip/unzip.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "util/zip/archive_stream.h"
#include "util/zip/entry_kind.h"

namespace mvkfl::util::zip {

namespace fs = std::filesystem;
using detail::ErrorText;

namespace {

constexpr int32_t kFormatError = -103;
constexpr int32_t kExistError = -107;
constexpr int32_t kLinkError = -118;
constexpr int32_t kWriteError = -116;

[[noreturn]] void Fail(const std::string& message) { throw std::runtime_error(message); }

// What Walk keeps of an entry: the position saves a new scan of the directory, and the last two
// fields let KindOf and PermissionsOf judge it later.
struct Located {
  Entry entry;
  unz64_file_pos position{};
  uint32_t versionMadeBy = 0;
  uint32_t external = 0;
};

// A name that stays inside the destination: not absolute (no "/", "\" or drive in front), no
// ".." that climbs out, with either separator.
bool SafeName(const std::string& name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  // Depth counts the folders entered so far. "a/../b" goes 1, 0, 1 and passes; "a/../../b" goes 1,
  // 0, -1 and is refused at once, even though a later piece would go down again.
  int depth = 0;
  size_t start = 0;
  while (start <= name.size()) {
    const size_t end = std::min(name.find_first_of("/\\", start), name.size());
    const std::string piece = name.substr(start, end - start);
    if (piece == "..") {
      if (--depth < 0) return false;
    } else if (!piece.empty() && piece != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

// Whether a link's target, seen from the link's own folder, stays under the root.
bool TargetInside(const fs::path& root, const fs::path& link, const std::string& target) {
  if (target.empty() || target[0] == '/' || target[0] == '\\' || (target.size() >= 2 && target[1] == ':')) return false;
  // Worked out on the text alone, without the disk. For root "/out" and link "/out/a/l", the
  // target "../b" resolves to "/out/b" and passes as "b", while "../../b" resolves to "/b", gives
  // "../b" and is refused.
  const fs::path resolved = (link.parent_path() / target).lexically_normal();
  const fs::path relative = resolved.lexically_relative(root.lexically_normal());
  return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

struct Reader::Impl {
  std::shared_ptr<detail::ArchiveStream> stream;
  std::unique_ptr<void, std::function<void(void*)>> reader;
  std::vector<Located> entries;
  std::unordered_map<std::string, size_t> byName;  // first entry of each name
  // Points into entries, which must therefore not grow or be reordered after Walk; null when no
  // entry is open.
  Located* open = nullptr;
  // Counts what ReadEntry and CloseEntry read. Save reads without counting, which CloseEntry
  // relies on.
  int64_t bytesRead = 0;

  void Walk() {
    int rc = unzGoToFirstFile(reader.get());
    while (rc == UNZ_OK) {
      unz_file_info64 info{};
      // The first call only learns the length of the name; the second fills a string of just that
      // size.
      rc = unzGetCurrentFileInfo64(reader.get(), &info, nullptr, 0, nullptr, 0, nullptr, 0);
      std::string name(info.size_filename, '\0');
      if (rc == UNZ_OK)
        rc = unzGetCurrentFileInfo64(reader.get(), &info, name.data(), static_cast<uLong>(name.size()), nullptr, 0,
                                     nullptr, 0);
      Located located;
      if (rc == UNZ_OK) rc = unzGetFilePos64(reader.get(), &located.position);
      if (rc != UNZ_OK) Fail("Could not enumerate all entries in the archive. " + ErrorText(rc));
      located.entry = {name, static_cast<int64_t>(info.uncompressed_size)};
      located.versionMadeBy = static_cast<uint32_t>(info.version);
      located.external = static_cast<uint32_t>(info.external_fa);
      // emplace keeps the first index when a name repeats, while entries lists every occurrence.
      byName.emplace(name, entries.size());
      entries.push_back(std::move(located));
      rc = unzGoToNextFile(reader.get());
    }
    // Running off the end of the list is the normal way out of the loop; other codes mean the
    // directory could not be followed.
    if (rc != UNZ_END_OF_LIST_OF_FILE) Fail("Could not locate entries in the archive. " + ErrorText(rc));
  }

  int ReadSome(char* buffer, unsigned size) { return unzReadCurrentFile(reader.get(), buffer, size); }

  // The open entry saved at path; below root (when given) no existing part of the path may be a
  // link, and a link entry may not point out of it. Returns a library code.
  int Save(const fs::path& path, const fs::path* root) {
    const detail::EntryKind kind = detail::KindOf(open->entry.name, open->versionMadeBy, open->external);
    std::error_code ec;
    // For a directory entry the folder is the entry itself, so making the folders is all the work
    // it needs.
    const fs::path folder = kind == detail::EntryKind::Directory ? path : path.parent_path();
    if (root != nullptr) {
      fs::path walked = *root;
      for (const auto& piece : folder.lexically_relative(*root)) {
        // A file directly in the root gives ".", and a directory name such as "a/" ends in an
        // empty piece; neither names a folder to make.
        if (piece == "." || piece.empty()) continue;
        walked /= piece;
        struct stat st {};
        // Checked piece by piece with lstat, because create_directories would follow a link that
        // an earlier entry had made.
        if (::lstat(walked.c_str(), &st) == 0) {
          if (!S_ISDIR(st.st_mode)) return kLinkError;  // a link (or a file) where a folder belongs
        } else if (::mkdir(walked.c_str(), 0755) != 0 && errno != EEXIST) {
          return kWriteError;
        }
      }
    } else if (!folder.empty()) {
      fs::create_directories(folder, ec);
      if (ec) return kWriteError;
    }
    if (kind == detail::EntryKind::Directory) return 0;
    if (kind == detail::EntryKind::Link) {
      std::string target;
      char buffer[4096];
      for (int n; (n = ReadSome(buffer, sizeof(buffer))) != 0;) {
        if (n < 0) return n;
        target.append(buffer, static_cast<size_t>(n));
        // The target is gathered in memory, so its length is bounded while reading.
        if (target.size() > PATH_MAX) return kLinkError;
      }
      // Tested before symlink, so a refused link never appears on disk.
      if (root != nullptr && !TargetInside(*root, path, target)) return kLinkError;
      return ::symlink(target.c_str(), path.c_str()) == 0 ? 0 : kLinkError;
    }
    // The final name is never followed: a link there (from an earlier entry) is refused.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return errno == ELOOP ? kLinkError : kExistError;
    int rc = 0;
    std::vector<char> buffer(1 << 16);
    for (int n; (n = ReadSome(buffer.data(), static_cast<unsigned>(buffer.size()))) != 0;) {
      if (n < 0) {
        rc = n;
        break;
      }
      // write may take fewer bytes than asked, so the rest is offered again from done onwards.
      for (int done = 0; done < n;) {
        const ssize_t w = ::write(fd, buffer.data() + done, static_cast<size_t>(n - done));
        if (w <= 0) {
          rc = kWriteError;
          break;
        }
        done += static_cast<int>(w);
      }
      if (rc != 0) break;
    }
    // fchmod is not subject to the umask, so the archive's bits apply as they are. A mode of 0
    // means the archive gives none, and the file keeps what open gave it.
    if (const uint32_t mode = detail::PermissionsOf(open->versionMadeBy, open->external); mode != 0 && rc == 0)
      ::fchmod(fd, mode);
    // Some file systems report a failed write only at close; an earlier error is kept in
    // preference.
    if (::close(fd) != 0 && rc == 0) rc = kWriteError;
    return rc;
  }
};

Reader::Reader(const std::string& path) : impl(std::make_unique<Impl>()) {
  impl->stream = std::make_shared<detail::ArchiveStream>(path);
  zlib_filefunc64_def functions = impl->stream->Functions();
  unzFile opened = unzOpen2_64(path.c_str(), &functions);
  if (opened == nullptr) {
    // A code stored by the stream tells of a failed file operation; without one, the file was
    // readable but is not a usable zip archive.
    const int32_t code = impl->stream->error != 0 ? impl->stream->error : kFormatError;
    throw std::runtime_error("Could not open archive '" + path + "'. " + ErrorText(code));
  }
  // The deleter holds the stream, so the file outlives the library's reader.
  impl->reader = std::unique_ptr<void, std::function<void(void*)>>(
      opened, [stream = impl->stream](void* reader) { unzClose(reader); });
  impl->Walk();
}

Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;

Reader::~Reader() {
  // A moved-from Reader has no impl.
  if (impl) {
    impl->entries.clear();
    impl->reader.reset();
  }
}

std::vector<Entry> Reader::Entries() const {
  std::vector<Entry> list;
  list.reserve(impl->entries.size());
  for (const auto& located : impl->entries) list.push_back(located.entry);
  return list;
}

bool Reader::EntryExists(const std::string& name) const { return impl->byName.count(name) != 0; }

void Reader::OpenEntry(const std::string& name) {
  if (impl->open != nullptr) CloseEntry();
  const auto found = impl->byName.find(name);
  if (found == impl->byName.end())
    Fail("Could not locate entry with name '" + name + "'. " + ErrorText(kExistError));
  Located& located = impl->entries[found->second];
  if (const int rc = unzGoToFilePos64(impl->reader.get(), &located.position); rc != UNZ_OK)
    Fail("Could not locate entry with name '" + name + "'. " + ErrorText(rc));
  // Set before the library opens the entry, so a failure there must take it back, or later calls
  // would believe an entry is open.
  impl->open = &located;
  impl->bytesRead = 0;
  if (const int rc = unzOpenCurrentFile(impl->reader.get()); rc != UNZ_OK) {
    impl->open = nullptr;
    Fail("Could not open entry with name '" + name + "'. " + ErrorText(rc));
  }
}

int64_t Reader::ReadEntry(char* buffer, size_t size) {
  if (impl->open == nullptr) Fail("No entry is open to be read.");
  // Asking with no buffer or a size of 0 returns the uncompressed size and reads nothing, so a
  // caller can size its buffer first.
  if (buffer == nullptr || size == 0) return impl->open->entry.size;
  // The library counts in a signed 32-bit length.
  const unsigned length = static_cast<unsigned>(std::min<size_t>(size, INT_MAX));
  const int n = impl->ReadSome(buffer, length);
  if (n < 0) Fail("Could not read entry. " + ErrorText(n));
  impl->bytesRead += n;
  return n;
}

void Reader::CloseEntry() {
  if (impl->open == nullptr) return;
  // The library compares the checksum at closing only when all data was read, so a partly read
  // entry is read to its end first. An entry that was not read at all is closed directly.
  if (impl->bytesRead > 0 && impl->bytesRead != impl->open->entry.size) {
    char scratch[4096];
    for (int n; (n = impl->ReadSome(scratch, sizeof(scratch))) != 0;) {
      if (n < 0) Fail("Could not complete reading current entry before closing it. " + ErrorText(n));
      impl->bytesRead += n;
    }
  }
  if (const int rc = unzCloseCurrentFile(impl->reader.get()); rc != UNZ_OK)
    Fail("Could not close the current entry. " + ErrorText(rc));
  impl->open = nullptr;
}

void Reader::ExtractEntry(const std::string& path) {
  if (impl->open == nullptr) Fail("No entry is open to be extracted.");
  const std::string name = impl->open->entry.name;
  int rc = impl->Save(fs::path(path), nullptr);
  // Closing is where a wrong checksum shows up, after the file has been written.
  if (rc == 0) rc = unzCloseCurrentFile(impl->reader.get());
  if (rc != 0) Fail("Could not extract the entry '" + name + "': " + ErrorText(rc));
  impl->open = nullptr;
}

void Reader::ExtractAll(const std::string& destination) {
  // The last folder is made by one exclusive mkdir, so nothing planted there (a link, another
  // user's folder) between a check and the creation is ever written through.
  fs::path last = fs::path(destination).lexically_normal();
  if (!last.has_filename()) last = last.parent_path();  // "out/" names "out"
  std::error_code ec;
  if (last.has_parent_path()) fs::create_directories(last.parent_path(), ec);
  if (!ec && ::mkdir(last.c_str(), 0755) != 0) {
    if (errno == EEXIST) Fail("The destination directory '" + destination + "' already exists.");
    ec.assign(errno, std::generic_category());
  }
  if (ec) Fail("Could not create the destination directory: " + ec.message());
  const fs::path root = fs::path(destination);
  for (const auto& located : impl->entries) {
    const std::string& name = located.entry.name;
    // Refusal stops the whole extraction; entries handled before this one stay on disk.
    if (!SafeName(name))
      Fail("Refusing to extract the entry '" + name + "': its name is absolute or leads out of the destination.");
    OpenEntry(name);
    std::string relative = name;
    // Backslashes become folders, so "a\b.txt" lands in "a/b.txt". SafeName has already treated
    // both separators alike, so its verdict still holds for the changed name.
    for (char& c : relative)
      if (c == '\\') c = '/';
    const fs::path target = root / relative;
    int rc = impl->Save(target, &root);
    if (rc == kLinkError) {
      CloseEntry();
      Fail("Refusing to extract the entry '" + name + "': it would reach outside the destination through a link.");
    }
    if (rc == 0) rc = unzCloseCurrentFile(impl->reader.get());
    if (rc != 0) Fail("Could not extract the entry '" + name + "': " + ErrorText(rc));
    impl->open = nullptr;
  }
}

}  // namespace mvkfl::util::zip
