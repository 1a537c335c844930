// The zip reader on any file: open, list, read every entry to its end (bounded), and close,
// failing only with the reader's runtime errors.
#include <mvkfl/util/zip.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    char name[] = "/tmp/mvkfuzz-zip-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd >= 0) ::close(fd);
    return std::string(name);
  }();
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
  } catch (const std::runtime_error&) {
  }
  return 0;
}
