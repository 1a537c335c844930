/*
 * Turns the argument list into one exit code. Every command's parser is registered before parsing,
 * then the first command used without its help option confirms the agent, sends and receives, in
 * that order. A standard exception from any step is replaced by one fixed message.
 */
#include "run.h"

#include "argument_parser.h"
#include "cmd/commands.h"
#include "constants.h"

#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace mvkcli {

int Run(int argc, char** argv) {
  try {
    detail::ArgumentParser program(std::string(ProgramName), std::string(Version), true, std::cout);
    program.AddHelp(ShortHelp, LongHelp, std::string(HelpText));
    // Declared after the parser that refers to their parsers, so they go first.
    auto commands = cmd::CreateCommands();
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
    // Reached when no command was given or a command's own help was asked for.
    return 1;
  } catch (const std::exception&) {
    throw std::runtime_error("Command not recognized.");
  }
}

}  // namespace mvkcli
