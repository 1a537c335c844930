// Run by cli_tests: a process built like the console maps neither libzip nor the libraries that
// come with it (libcrypto, libbz2) at start, nor after a console command; its first archive call
// then loads libzip and works. Exit 0 when all of that holds.
#include "run.h"

#include <mvktest/temp_dir.h>
#include <mvkfl/util/archive.h>
#include <mvkfl/util/zip.h>

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>

namespace {

bool Mapped(std::initializer_list<const char*> names) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    for (const char* name : names)
      if (line.find(name) != std::string::npos) return true;
  return false;
}

}  // namespace

int main() {
  if (Mapped({"libzip.so", "libcrypto.so", "libbz2.so"})) return 1;
  mvktest::TempDir dir("mvk-cli-libzip", true);
  std::filesystem::create_directory(dir.path() / "ProgramData");
  ::setenv("ProgramData", (dir / "ProgramData").c_str(), 1);
  char program[] = "morvik-oxt-cli", status[] = "status";
  char* argv[] = {program, status, nullptr};
  try {
    mvkcli::Run(2, argv);
  } catch (const std::exception&) {
    // No agent answers here: only what the command loaded matters.
  }
  if (Mapped({"libzip.so"})) return 2;
  std::ofstream(dir / "file.txt") << "contents";
  if (!mvkfl::util::archive::Compress({dir / "file.txt"}, dir / "a.zip").HasValue()) return 3;
  if (!Mapped({"libzip.so"})) return 4;
  mvkfl::util::zip::Reader reader(dir / "a.zip");
  const auto entries = reader.Entries();
  return entries.size() == 1 && entries[0].name == "file.txt" && entries[0].size == 8 ? 0 : 5;
}
