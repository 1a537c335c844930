// The zip reader on any file: open, list, read every entry to its end (bounded), close, save each
// entry alone with ExtractEntry, then extract everything into a new folder, failing only with the
// reader's runtime errors. Every link left in that folder must resolve inside it, and whatever the
// reader hands out as an entry's whole content (read, or saved as a regular file) must be what
// libzip itself reads for that name, with its CRC check; an entry libzip refuses is never handed
// out whole.
#include <mvktest/temp_dir.h>
#include <mvkfl/util/zip.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr int64_t kLimit = 16 << 20;  // bytes read of one entry at most

// What libzip reads for an entry of one name, opened on its own: the whole data, or not whole (an
// error, or more than kLimit bytes). A name held by two entries is left out.
struct Raw {
  bool whole = false;
  std::string data;
};

std::map<std::string, Raw> RawEntries(const std::string& path) {
  std::map<std::string, Raw> entries;
  std::map<std::string, int> seen;
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) return entries;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    Raw raw;
    if (zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0)) {
      char buffer[4096];
      zip_int64_t n = 0;
      while (static_cast<int64_t>(raw.data.size()) <= kLimit && (n = zip_fread(file, buffer, sizeof(buffer))) > 0)
        raw.data.append(buffer, static_cast<size_t>(n));
      raw.whole = n == 0 && static_cast<int64_t>(raw.data.size()) <= kLimit;
      if (zip_fclose(file) != 0) raw.whole = false;
    }
    // The name as stored and as libzip decodes it: the reader may give either.
    std::set<std::string> names;
    for (const zip_flags_t flags : {ZIP_FL_ENC_RAW, ZIP_FL_ENC_GUESS})
      if (const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), flags)) names.insert(name);
    for (const auto& name : names)
      if (++seen[name] == 1) entries[name] = raw;
  }
  zip_discard(archive);
  for (const auto& [name, times] : seen)
    if (times > 1) entries.erase(name);
  return entries;
}

std::string FileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Removed with everything in it when the process exits.
const std::string& Folder() {
  static const mvktest::TempDir folder("mvkfuzz-zip");
  static const std::string path = folder.path().string();
  return path;
}

// Each link, followed the way the kernel would, ends inside root (or nowhere yet).
void CheckLinks(const fs::path& root) {
  std::error_code ec;
  const fs::path inside = fs::canonical(root, ec);
  if (ec) return;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->is_symlink()) continue;
    const fs::path resolved = fs::weakly_canonical(it->path(), ec);
    if (ec) {
      ec.clear();
      continue;
    }
    const auto relative = resolved.lexically_relative(inside);
    if (relative.empty() || *relative.begin() == "..") std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = Folder() + "/input.zip";
  if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, file);
    std::fclose(file);
  }
  const auto raw = RawEntries(path);
  try {
    mvkfl::util::zip::Reader reader(path);
    const auto entries = reader.Entries();
    for (const auto& entry : entries) {
      if (!reader.EntryExists(entry.name)) std::abort();
      const auto known = raw.find(entry.name);
      try {
        reader.OpenEntry(entry.name);
        char buffer[4096];
        std::string data;
        int64_t n = 0;
        while (static_cast<int64_t>(data.size()) <= kLimit && (n = reader.ReadEntry(buffer, sizeof(buffer))) > 0)
          data.append(buffer, static_cast<size_t>(n));
        reader.CloseEntry();
        if (n == 0 && known != raw.end() && (!known->second.whole || known->second.data != data)) std::abort();
      } catch (const std::runtime_error&) {
      }
    }
    const fs::path out = Folder() + "/out";
    std::error_code ec;
    // Each entry saved alone; only entries libzip reads whole, so a bomb writes nothing big.
    for (const auto& entry : entries) {
      const auto known = raw.find(entry.name);
      if (known == raw.end() || !known->second.whole) continue;
      fs::remove_all(out, ec);
      fs::create_directory(out, ec);
      const fs::path one = out / "entry";
      try {
        reader.OpenEntry(entry.name);
        reader.ExtractEntry(one.string());
      } catch (const std::runtime_error&) {
        continue;
      }
      struct stat st {};
      if (::lstat(one.c_str(), &st) == 0 && S_ISREG(st.st_mode) && FileText(one) != known->second.data) std::abort();
    }
    fs::remove_all(out, ec);
    try {
      reader.ExtractAll(out.string());
    } catch (const std::runtime_error&) {
    }
    CheckLinks(out);
    fs::remove_all(out, ec);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
