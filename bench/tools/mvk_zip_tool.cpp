// The archive functions as a program, so that they are timed as whole processes beside the zip
// and unzip programs:  mvk_zip_tool extract ARCHIVE DESTINATION | compress DESTINATION PATH...
#include <mvkfl/util/archive.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s extract ARCHIVE DESTINATION | compress DESTINATION PATH...\n", argv[0]);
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
