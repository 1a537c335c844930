#include "cmd/command_line.h"
#include "cmd/commands.h"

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
  // The reply is a command line run with this console's rights: it comes from an endpoint that
  // ConfirmAgent found served by the system account.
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
