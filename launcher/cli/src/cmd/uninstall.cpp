#include "cmd/command_line.h"
#include "cmd/commands.h"
#include "cmd/endpoint_check.h"

#include <mvkfl/network/ipc/address.h>

#include <filesystem>
#include <iostream>

namespace mvkcli::cmd {

Uninstall::Uninstall() : Cmd("uninstall", detail::LongTimeoutMs) {
  parser.AddDescription("Uninstall the application.");
  detail::AddSecretOption(parser);
}

void Uninstall::Send() { SendRequest({detail::Secret(parser)}); }

int Uninstall::Receive() {
  auto reply = ReceiveReply();
  if (!reply || reply->empty()) {
    std::cout << TimeoutMessage << "\n";
    return 1;
  }
  if (reply->find("Uninstall command failed") != std::string::npos ||
      *reply == "Uninstalling on this operating system is not supported.") {
    std::cout << *reply << "\n";
    return 1;
  }
  // The reply is a command line to run with this console's rights: only an endpoint that nobody
  // but root can have set up is trusted to supply it.
  std::filesystem::path endpoint =
      std::filesystem::path(mvkfl::network::ipc::IpcDirectoryPath()) / std::string(EndpointName);
  if (auto reason = detail::CheckAgentEndpoint(endpoint)) {
    std::cout << "Refusing to run the uninstall command: the agent's endpoint is not protected (" << *reason
              << ")." << "\n";
    return 1;
  }
  std::cout.flush();
  int result = detail::RunCommandLine(*reply);
  if (result == 0) {
    std::cout << "Uninstall has been initiated successfully." << "\n";
    return 0;
  }
  std::cout << "Uninstall could not be initiated, error code: " << result << "\n";
  return result;
}

}  // namespace mvkcli::cmd
