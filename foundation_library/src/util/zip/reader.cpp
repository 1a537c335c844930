#include <mvkfl/util/detail/file_publish.h>
#include <mvkfl/util/detail/file_walk.h>
#include <mvkfl/util/zip.h>
#include <mvkfl/util/detail/file_open.h>

#include <zip.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <string_view>

#include "util/zip/archive_stream.h"
#include "util/zip/central_directory.h"
#include "util/zip/destination.h"
#include "util/zip/entry_kind.h"

namespace mvkfl::util::zip {

namespace fs = std::filesystem;
using namespace detail;

namespace {

constexpr size_t kCopyBuffer = 1 << 16;

[[noreturn]] void Fail(const std::string& message) { throw std::runtime_error(message); }

// One entry as listed, small: an archive may hold millions. The name is the library's own copy,
// which lives as long as the archive is open.
struct Located {
  struct {
    std::string_view name;
    int64_t size = 0;
  } entry;
  uint32_t external = 0;
  uint16_t versionMadeBy = 0;
  uint16_t method = 0;
  uint16_t encryption = 0;
};

// The first entry of each name, found by a hash of the name: a table of entry numbers only.
class NameIndex {
 public:
  void Build(const std::vector<Located>& entries) {
    size_t slots = 16;
    while (slots < entries.size() * 2) slots *= 2;
    slots_.assign(slots, 0);
    for (size_t i = 0; i < entries.size(); ++i) {
      size_t at = Slot(entries[i].entry.name);
      while (slots_[at] != 0 && entries[slots_[at] - 1].entry.name != entries[i].entry.name) at = (at + 1) & (slots - 1);
      if (slots_[at] == 0) slots_[at] = static_cast<uint32_t>(i + 1);
    }
  }
  // The entry's number, or SIZE_MAX.
  size_t Find(const std::vector<Located>& entries, std::string_view name) const {
    if (slots_.empty()) return SIZE_MAX;
    for (size_t at = Slot(name);; at = (at + 1) & (slots_.size() - 1)) {
      if (slots_[at] == 0) return SIZE_MAX;
      if (entries[slots_[at] - 1].entry.name == name) return slots_[at] - 1;
    }
  }

 private:
  size_t Slot(std::string_view name) const { return std::hash<std::string_view>{}(name) & (slots_.size() - 1); }
  std::vector<uint32_t> slots_;  // entry number + 1; 0 is free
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

int32_t CodeOf(zip_error_t* error) { return FromLibzip(zip_error_code_zip(error)); }

}  // namespace

struct Reader::Impl {
  std::shared_ptr<ArchiveStream> stream;
  std::unique_ptr<zip_t, std::function<void(zip_t*)>> archive;
  std::vector<Located> entries;
  NameIndex byName;
  Located* open = nullptr;
  zip_file_t* file = nullptr;
  bool failed = false;  // a read of the open entry failed: its data is not to be trusted
  int64_t bytesRead = 0;
  std::vector<char> buffer;

  void Walk() {
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    // The central directory of so many entries would be beyond 180 GiB.
    if (count < 0 || count >= UINT32_MAX) Fail("Could not enumerate all entries in the archive. " + ErrorText(kFormatError));
    entries.reserve(static_cast<size_t>(count));
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
      zip_stat_t st;
      zip_stat_init(&st);
      const char* name = zip_get_name(archive.get(), i, ZIP_FL_ENC_RAW);
      if (name == nullptr || zip_stat_index(archive.get(), i, 0, &st) != 0)
        Fail("Could not enumerate all entries in the archive. " + ErrorText(CodeOf(zip_get_error(archive.get()))));
      Located located;
      located.entry.name = name;
      located.entry.size = static_cast<int64_t>(st.size);
      zip_uint8_t opsys = 0;
      zip_uint32_t attributes = 0;
      if (zip_file_get_external_attributes(archive.get(), i, 0, &opsys, &attributes) == 0) {
        located.versionMadeBy = static_cast<uint16_t>(opsys << 8);
        located.external = attributes;
      }
      located.method = st.comp_method;
      located.encryption = st.encryption_method;
      entries.push_back(located);
    }
    byName.Build(entries);
  }

  // Up to size bytes of the open entry; the table's (negative) code on failure.
  int64_t ReadSome(char* out, size_t size) {
    const zip_int64_t n = zip_fread(file, out, size);
    if (n >= 0) return n;
    failed = true;
    const int32_t code = CodeOf(zip_file_get_error(file));
    return code < 0 ? code : kInternalError;
  }

  void Open(Located& located) {
    const std::string name(located.entry.name);
    // Bytes the library cannot decode are never handed on as the entry's content.
    if (located.encryption != ZIP_EM_NONE)
      Fail("Could not open entry with name '" + name + "'. " + ErrorText(kCryptError) +
           " The entry is encrypted, and no password is given.");
    if (zip_compression_method_supported(located.method, 0) == 0)
      Fail("Could not open entry with name '" + name + "'. " + ErrorText(kSupportError) + " Its compression method " +
           std::to_string(located.method) + " cannot be decompressed.");
    zip_file_t* opened = zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(&located - entries.data()), 0);
    if (opened == nullptr)
      Fail("Could not open entry with name '" + name + "'. " + ErrorText(CodeOf(zip_get_error(archive.get()))));
    file = opened;
    open = &located;
    failed = false;
    bytesRead = 0;
  }

  void Release() {
    if (file != nullptr) zip_fclose(file);
    file = nullptr;
    open = nullptr;
    failed = false;
  }

  char* Buffer() {
    if (buffer.empty()) buffer.resize(kCopyBuffer);
    return buffer.data();
  }

  // The open entry's bytes to the end, checked (CRC, the end of the compressed data) before 0.
  int32_t CopyTo(int fd) {
    for (;;) {
      const int64_t n = ReadSome(Buffer(), kCopyBuffer);
      if (n < 0) return static_cast<int32_t>(n);
      if (n == 0) return 0;
      if (!util::detail::WriteAll(fd, buffer.data(), static_cast<size_t>(n))) return kWriteError;
    }
  }

  // A link's target is its data, as long as a path may be.
  int32_t LinkTarget(std::string& target) {
    for (;;) {
      const int64_t n = ReadSome(Buffer(), kCopyBuffer);
      if (n < 0) return static_cast<int32_t>(n);
      if (n == 0) return target.empty() ? kLinkError : 0;
      target.append(buffer.data(), static_cast<size_t>(n));
      if (target.size() >= PATH_MAX || target.find('\0') != std::string::npos) return kLinkError;
    }
  }

  // The open entry saved at path: a folder, a link, or a file written under a name of its own
  // beside it that takes path's name only once every byte checked out.
  int32_t Save(const fs::path& path) {
    const EntryKind kind = KindOf(open->entry.name, open->versionMadeBy, open->external);
    // Missing folders on the way are made with a mode of their own, whatever the umask.
    constexpr mode_t kFolderMode = 0755;
    if (kind == EntryKind::Directory) return util::detail::OpenFolder(path.string(), true, kFolderMode) ? 0 : kWriteError;
    if (kind == EntryKind::Link) {
      std::string target;
      if (const int32_t rc = LinkTarget(target); rc != 0) return rc;
      util::detail::WalkedFolder folder = util::detail::OpenParent(path.string(), true, kFolderMode);
      if (!folder) return kWriteError;
      return ::symlinkat(target.c_str(), folder.fd, folder.leaf.c_str()) == 0 ? 0 : kLinkError;
    }
    const uint32_t mode = PermissionsOf(open->versionMadeBy, open->external);
    util::detail::PublishOptions options{mode != 0 ? Destination::Masked(mode) : 0644};
    options.createFolders = true;
    options.folderMode = kFolderMode;
    util::detail::Publication file(path, options);
    if (!file) return kWriteError;
    int32_t rc = CopyTo(file.Descriptor());
    if (rc == 0 && !file.Commit()) rc = kWriteError;
    return rc;
  }

  // The open entry made below the destination.
  int32_t SaveBeneath(Destination& destination, const std::vector<std::string>& path) {
    const uint32_t mode = PermissionsOf(open->versionMadeBy, open->external);
    switch (KindOf(open->entry.name, open->versionMadeBy, open->external)) {
      case EntryKind::Directory: return destination.MakeFolder(path, mode);
      case EntryKind::Link: {
        std::string target;
        if (const int32_t rc = LinkTarget(target); rc != 0) return rc;
        return destination.MakeLink(path, target);
      }
      case EntryKind::File: break;
    }
    const int fd = destination.CreateFile(path, mode);
    if (fd < 0) return fd;
    int32_t rc = CopyTo(fd);
    if (::close(fd) != 0 && rc == 0) rc = kWriteError;
    if (rc != 0) destination.RemoveFile(path);  // no part of a file that failed its checks stays
    return rc;
  }
};

Reader::Reader(const std::string& path) : impl(std::make_unique<Impl>()) {
  impl->stream = std::make_shared<ArchiveStream>(path);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = impl->stream->MakeSource(&error);
  if (source == nullptr) {
    zip_error_fini(&error);
    throw std::runtime_error("Could not open archive '" + path + "'. " + ErrorText(-4));
  }
  zip_t* opened = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (opened == nullptr) {
    zip_source_free(source);
    const int32_t code = impl->stream->error != 0 ? impl->stream->error : CodeOf(&error);
    zip_error_fini(&error);
    std::string why;
    if (code == kFormatError) why = WhyUnreadable(*impl->stream);
    throw std::runtime_error("Could not open archive '" + path + "'. " + ErrorText(code) + (why.empty() ? "" : " " + why));
  }
  zip_error_fini(&error);
  // The deleter holds the stream, so the file outlives the library's archive.
  impl->archive = std::unique_ptr<zip_t, std::function<void(zip_t*)>>(
      opened, [stream = impl->stream](zip_t* archive) { zip_discard(archive); });
  const uint64_t position = impl->stream->position;
  const Layout layout = CheckLayout(*impl->stream, opened);
  impl->stream->position = position;
  if (layout.badName)
    Fail("Could not enumerate all entries in the archive. " + ErrorText(layout.code) + " " + layout.problem);
  if (layout.code != 0)
    throw std::runtime_error("Could not open archive '" + path + "'. " + ErrorText(layout.code) +
                             (layout.problem.empty() ? "" : " " + layout.problem));
  impl->Walk();
}

Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;

Reader::~Reader() {
  if (impl) {
    impl->Release();
    impl->entries.clear();
    impl->archive.reset();
  }
}

std::vector<Entry> Reader::Entries() const {
  std::vector<Entry> list;
  list.reserve(impl->entries.size());
  for (const auto& located : impl->entries) list.push_back({std::string(located.entry.name), located.entry.size});
  return list;
}

bool Reader::EntryExists(const std::string& name) const { return impl->byName.Find(impl->entries, name) != SIZE_MAX; }

void Reader::OpenEntry(const std::string& name) {
  if (impl->open != nullptr) CloseEntry();
  const size_t found = impl->byName.Find(impl->entries, name);
  if (found == SIZE_MAX) Fail("Could not locate entry with name '" + name + "'. " + ErrorText(kExistError));
  impl->Open(impl->entries[found]);
}

int64_t Reader::ReadEntry(char* buffer, size_t size) {
  if (impl->open == nullptr) Fail("No entry is open to be read.");
  if (buffer == nullptr || size == 0) return impl->open->entry.size;
  // At most what a signed 32-bit count holds, as the interface promises.
  const int64_t n = impl->ReadSome(buffer, std::min<size_t>(size, INT_MAX));
  if (n < 0) Fail("Could not read entry. " + ErrorText(static_cast<int32_t>(n)));
  impl->bytesRead += n;
  return n;
}

void Reader::CloseEntry() {
  if (impl->open == nullptr) return;
  // A read that failed was reported then; its entry closes without another attempt.
  if (!impl->failed && impl->bytesRead > 0 && impl->bytesRead != impl->open->entry.size) {
    char scratch[4096];
    for (int64_t n; (n = impl->ReadSome(scratch, sizeof(scratch))) != 0;) {
      if (n < 0) Fail("Could not complete reading current entry before closing it. " + ErrorText(static_cast<int32_t>(n)));
      impl->bytesRead += n;
    }
  }
  const bool failed = impl->failed;
  const int rc = zip_fclose(impl->file);
  impl->file = nullptr;
  impl->open = nullptr;
  impl->failed = false;
  // The library releases the entry whatever it reports, so no entry stays open after this.
  if (rc != 0 && !failed) Fail("Could not close the current entry. " + ErrorText(FromLibzip(rc)));
}

void Reader::ExtractEntry(const std::string& path) {
  if (impl->open == nullptr) Fail("No entry is open to be extracted.");
  const std::string name(impl->open->entry.name);
  const int32_t rc = impl->Save(fs::path(path));
  if (rc != 0) Fail("Could not extract the entry '" + name + "': " + ErrorText(rc));
  impl->Release();
}

void Reader::ExtractAll(const std::string& destination) {
  Destination root(destination);
  for (auto& located : impl->entries) {
    const std::string name(located.entry.name);
    if (!SafeName(name))
      Fail("Refusing to extract the entry '" + name + "': its name is absolute or leads out of the destination.");
    const std::vector<std::string> path = Destination::Components(name);
    if (path.empty() && KindOf(name, located.versionMadeBy, located.external) != EntryKind::Directory)
      Fail("Refusing to extract the entry '" + name + "': its name names no file below the destination.");
    // Each entry itself: a later one of the same name is not the first one again.
    if (impl->open != nullptr) CloseEntry();
    impl->Open(located);
    root.ClearProblem();
    const int32_t rc = impl->SaveBeneath(root, path);
    const std::string problem = root.Problem().empty() ? "" : " " + root.Problem();
    if (rc == kLinkError) {
      impl->Release();
      Fail("Refusing to extract the entry '" + name + "': it would reach outside the destination through a link." +
           problem);
    }
    if (rc != 0) Fail("Could not extract the entry '" + name + "': " + ErrorText(rc) + problem);
    impl->Release();
  }
  root.FinishFolders();
}

}  // namespace mvkfl::util::zip
