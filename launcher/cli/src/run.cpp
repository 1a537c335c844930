#include "run.h"

#include "argument_parser.h"
#include "cmd/commands.h"
#include "constants.h"

#include <exception>
#include <iostream>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace mvkcli {

namespace {

// Each command's connection ends its own ZeroMQ context, which joins that context's threads:
// ended together rather than one after another, the ten take the time of one.
struct EndTogether {
  std::vector<std::unique_ptr<cmd::Cmd>>& commands;
  ~EndTogether() {
    std::vector<std::thread> enders;
    try {
      for (auto& command : commands) enders.emplace_back([&command] { command.reset(); });
    } catch (...) {
      // No thread to be had: the rest end here, one after another.
    }
    for (auto& ender : enders) ender.join();
    commands.clear();
  }
};

}  // namespace

int Run(int argc, char** argv) {
  try {
    detail::ArgumentParser program(std::string(ProgramName), std::string(Version), true, std::cout);
    program.AddHelp(ShortHelp, LongHelp, std::string(HelpText));
    // Declared after the parser that refers to their parsers, so they go first.
    auto commands = cmd::CreateCommands();
    EndTogether ending{commands};
    for (auto& command : commands) program.AddSubparser(command->Parser());

    program.Parse(std::vector<std::string>(argv, argv + argc));
    if (program.ExitRequested()) return 0;

    for (auto& command : commands) {
      if (program.IsSubcommandUsed(command->Name()) && !command->Parser().IsUsed(LongHelp)) {
        if (!command->ConfirmAgent()) return 1;
        command->Send();
        return command->Receive();
      }
    }
    return 1;
  } catch (const std::exception&) {
    throw std::runtime_error("Command not recognized.");
  }
}

}  // namespace mvkcli
