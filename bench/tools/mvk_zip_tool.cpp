// The archive functions as a program, so that they are timed and measured as whole processes
// beside the zip and unzip programs and beside libzip itself:
//   mvk_zip_tool extract ARCHIVE DESTINATION | compress DESTINATION PATH... | list ARCHIVE | raw-list ARCHIVE
// "list" is the Reader's entry list; "raw-list" is a plain libzip program listing the same
// names and sizes, so that both sides load the same libraries. Both print their peak memory.
#include <mvkfl/util/archive.h>
#include <mvkfl/util/zip.h>

#include <zip.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace {

// The peak resident size of this program since it started, in KiB: VmHWM, which, unlike
// ru_maxrss, does not count the memory of the process this one was started from.
long PeakKib() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof(line), status) != nullptr)
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  std::fclose(status);
  return kib;
}

int List(const char* archive) {
  try {
    const mvkfl::util::zip::Reader reader(archive);
    uint64_t total = 0;
    const auto entries = reader.Entries();
    for (const auto& entry : entries) total += static_cast<uint64_t>(entry.size) + entry.name.size();
    std::printf("%zu entries, %llu\npeak %ld\n", entries.size(), static_cast<unsigned long long>(total), PeakKib());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

int RawList(const char* archive) {
  int error = 0;
  zip_t* zip = zip_open(archive, ZIP_RDONLY, &error);
  if (zip == nullptr) return 1;
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    const char* name = zip_get_name(zip, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name == nullptr || zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st) != 0) return 1;
    total += st.size + std::string(name).size();
  }
  zip_discard(zip);
  std::printf("%lld entries, %llu\npeak %ld\n", static_cast<long long>(count), static_cast<unsigned long long>(total),
              PeakKib());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "list") return List(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "raw-list") return RawList(argv[2]);
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s extract ARCHIVE DESTINATION | compress DESTINATION PATH... | list ARCHIVE | raw-list ARCHIVE\n", argv[0]);
    return 2;
  }
  const std::string verb = argv[1];
  mvkfl::Result<void> result = mvkfl::Result<void>::Failure("unknown verb " + verb);
  if (verb == "extract") result = mvkfl::util::archive::Extract(argv[2], argv[3]);
  if (verb == "compress") result = mvkfl::util::archive::Compress(std::vector<std::string>(argv + 3, argv + argc), argv[2]);
  if (!result.HasValue()) {
    std::fprintf(stderr, "%s\n", result.Reason().c_str());
    return 1;
  }
  return 0;
}
