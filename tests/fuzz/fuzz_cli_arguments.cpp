// The console program's argument parser with its real command tree on any words (split at NUL
// bytes): parsed or refused with a runtime error; at most one command is chosen.
#include <mvktest/temp_dir.h>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <unistd.h>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include "argument_parser.h"
#include "cmd/commands.h"
#include "constants.h"

namespace {

struct NullBuffer : std::streambuf {
  int overflow(int c) override { return c; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words{"morvik-oxt-cli"};
  std::string word;
  for (size_t i = 0; i < size && words.size() < 64; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  if (!word.empty()) words.push_back(word);

  static NullBuffer nothing;
  static std::ostream out(&nothing);
  // The commands read the machine's state when they make their connections: a state of our own,
  // removed when the process exits.
  static const mvktest::TempDir state("mvkfuzz-cli", true);
  // A parser keeps what it parsed: a fresh tree for every input.
  mvkcli::detail::ArgumentParser program(std::string(mvkcli::ProgramName), std::string(mvkcli::Version), true, out);
  program.AddHelp(mvkcli::ShortHelp, mvkcli::LongHelp, std::string(mvkcli::HelpText));
  auto fresh = mvkcli::cmd::CreateCommands();
  for (auto& command : fresh) program.AddSubparser(command->Parser());
  try {
    program.Parse(words);
  } catch (const std::runtime_error&) {
    return 0;
  }
  int chosen = 0;
  for (auto& command : fresh) chosen += program.IsSubcommandUsed(command->Name()) ? 1 : 0;
  if (chosen > 1) std::abort();
  return 0;
}
