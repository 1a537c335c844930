// The zip reader on any file: open, list, read every entry to its end (bounded), close, then
// extract everything into a new folder, failing only with the reader's runtime errors; every link
// left in that folder must resolve inside it.
#include <mvktest/temp_dir.h>
#include <mvkfl/util/zip.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace {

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
  try {
    mvkfl::util::zip::Reader reader(path);
    for (const auto& entry : reader.Entries()) {
      if (!reader.EntryExists(entry.name)) std::abort();
      try {
        reader.OpenEntry(entry.name);
        char buffer[4096];
        int64_t total = 0;
        for (int64_t n; (n = reader.ReadEntry(buffer, sizeof(buffer))) > 0 && total < (16 << 20);) total += n;
        reader.CloseEntry();
      } catch (const std::runtime_error&) {
      }
    }
    const fs::path out = Folder() + "/out";
    std::error_code ec;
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
