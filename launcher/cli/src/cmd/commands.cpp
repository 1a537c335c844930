/*
 * Defines the console commands and builds the list that Run dispatches from. A constructor fixes a
 * command's name and receive time-out and fills its parser; nothing is sent at that point. After
 * parsing, Send reads the values back from the same parser and hands them to SendRequest in a
 * fixed order, so option names must agree between the constructor and Send. CreateCommands also
 * sets up the one connection that the commands share.
 */
#include "cmd/commands.h"

#include "constants.h"

#include <iostream>

namespace mvkcli::cmd {

namespace {

using detail::LongName;
using detail::LongTimeoutMs;
using detail::ShortName;
using detail::ShortTimeoutMs;

// Turns a set flag into the bare word for the request: with settings given on the command line the
// result is "settings", otherwise nullopt. The word must have been added with AddFlag under this
// long name, since the parser throws std::logic_error for a name that is not a flag.
std::optional<std::string> FlagWord(const mvkcli::detail::ArgumentParser& parser, std::string_view longWord) {
  if (!parser.Flag(LongName(longWord))) return std::nullopt;
  return std::string(longWord);
}

}  // namespace

// The empty list means that no value follows the name.
void NameOnlyCmd::Send() { SendRequest({}); }

Deregister::Deregister() : Cmd("deregister", LongTimeoutMs) {
  parser.AddDescription(
      "Deregister the agent with the cloud. This will cause the agent to revert to a freshly installed state, "
      "awaiting deployment.");
  // AddSecretOption declares the option that detail::Secret reads back in Send; the two calls
  // belong together.
  detail::AddSecretOption(parser);
}

void Deregister::Send() { SendRequest({detail::Secret(parser)}); }

Diagnostics::Diagnostics() : NameOnlyCmd("diagnostics", ShortTimeoutMs) {
  parser.AddDescription("Trigger collection of diagnostic information.");
}

GetLogs::GetLogs() : Cmd("getlogs", LongTimeoutMs) {
  parser.AddDescription("Retrieve agent logs and upload them to the server.");
}

// The word is fixed and does not come from the parser: this command declares no options of its
// own.
void GetLogs::Send() { SendRequest({std::string("local_cli")}); }

Log::Log() : Cmd("log", ShortTimeoutMs) {
  parser.AddDescription(
      "Set the log level of the entire agent or an individual component. Providing no arguments will return the "
      "current configuration.");
  parser.AddOption(ShortName('c'), LongName("component"),
                   "The component for which to retrieve or set the logging level. Not providing a component will "
                   "assume the global logging level. Examples include: vexa, parcel_courier, and qiro.");
  parser.AddOption(ShortName('l'), LongName("level"),
                   "The level at which to set the logger. Levels include: trace, debug, info, warning, error, and "
                   "critical.");
}

// The component goes before the level, whatever order the user typed them in. Both are optional,
// and one that was not given is passed as nullopt.
void Log::Send() { SendRequest({parser.Present(LongName("component")), parser.Present(LongName("level"))}); }

Register::Register() : Cmd("register", LongTimeoutMs) {
  parser.AddDescription(
      "Register the agent with the cloud. This will cause the agent to revert to a freshly installed state and then "
      "attempt to register with the provided options.\nIt is important to verify that the agent successfully "
      "registers.\nIf the agent cannot register, no monitoring will take place.");
  parser.AddOption(ShortName('d'), LongName("deployment"),
                   "The deployment properties as provided by the deployment page in the console. These should be "
                   "provided as one string with key value pairs separated by commas. For "
                   "example:\nDEPLOYMENT_URL=<console_url>,DEPLOYMENT_POLICY_TOKEN=<token>,DEPLOYMENT_SECRET=<secret>"
                   "\n");
  detail::AddSecretOption(parser);
}

// The deployment text is handed on as one value, commas included; it is not split or checked here.
void Register::Send() { SendRequest({parser.Present(LongName("deployment")), detail::Secret(parser)}); }

Restart::Restart() : NameOnlyCmd("restart", ShortTimeoutMs) { parser.AddDescription("Instruct the agent to restart."); }

Status::Status() : NameOnlyCmd("status", ShortTimeoutMs) {
  parser.AddDescription("Get a collection of status information.");
}

Update::Update() : Cmd("update", ShortTimeoutMs) {
  parser.AddDescription(
      "Instruct the agent to retrieve and apply an update. This will not have an immediate effect if the agent is "
      "offline or not fully operational.");
  // The constants serve both as option names here and as request words in Send, so changing one
  // changes the command line and the request together.
  parser.AddFlag(ShortName('s'), LongName(SettingsOption), "Apply the latest available settings.");
  parser.AddFlag(ShortName('f'), LongName(FeaturePackOption), "Apply the latest available feature pack.");
}

// The order is fixed: with both flags set, settings precedes featurePack even if the user typed
// them the other way round.
void Update::Send() { SendRequest({FlagWord(parser, SettingsOption), FlagWord(parser, FeaturePackOption)}); }

Version::Version() : NameOnlyCmd("version", ShortTimeoutMs) {
  parser.AddDescription("Retrieve the current version of the application.");
}

// Replaces the inherited Receive because the console's own version is printed even when the agent
// does not answer. That case still returns 1, so a caller can tell the two apart.
int Version::Receive() {
  // The qualification is needed: inside this member function plain Version names the class, not
  // the constant.
  const std::string cliLine = "CLI: " + std::string(mvkcli::Version) + "\n";
  auto reply = ReceiveReply();
  if (!reply) {
    std::cout << TimeoutMessage << "\n" << cliLine << "\n";
    return 1;
  }
  // The reply is printed unchanged, with no separator before the CLI line. That line has its own
  // line break, so the one added here leaves a blank line after it.
  std::cout << *reply << cliLine << "\n";
  return 0;
}

std::vector<std::unique_ptr<Cmd>> CreateCommands() {
  std::vector<std::unique_ptr<Cmd>> commands;
  commands.push_back(std::make_unique<Deregister>());
  // The ten connections are made alike (one endpoint, the same options but the receive time-out),
  // so the first one, made here before the others exist, fails where any of them would and the
  // program ends as it would had each command connected at once. The command chosen takes it over
  // (see Cmd::Link): a ZeroMQ context with its threads for each of the nine that never talk was
  // most of the program's time.
  commands.front()->Link();
  commands.push_back(std::make_unique<Diagnostics>());
  commands.push_back(std::make_unique<GetLogs>());
  commands.push_back(std::make_unique<Log>());
  commands.push_back(std::make_unique<Register>());
  commands.push_back(std::make_unique<Restart>());
  commands.push_back(std::make_unique<Status>());
  commands.push_back(std::make_unique<Uninstall>());
  commands.push_back(std::make_unique<Update>());
  commands.push_back(std::make_unique<Version>());
  // Starts at 1 because the front command is the lender. The commands live on the heap, so the
  // front one keeps its address when the vector grows or is returned.
  for (size_t i = 1; i < commands.size(); ++i) commands[i]->BorrowFrom(*commands.front());
  return commands;
}

}  // namespace mvkcli::cmd
