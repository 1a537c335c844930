#include "cmd/cmd.h"

#include "cmd/request.h"
#include "constants.h"

#include <mvkfl/network/ipc/connection.h>

#include <iostream>

namespace mvkcli::cmd {

namespace ipc = mvkfl::network::ipc;

namespace {

constexpr int SendTimeoutMs = 5000;

}  // namespace

namespace detail {

std::string ShortName(char letter) { return std::string(ShortPrefix) + letter; }
std::string LongName(std::string_view word) { return std::string(LongPrefix) + std::string(word); }

void AddSecretOption(mvkcli::detail::ArgumentParser& parser) {
  parser.AddOption(ShortName('s'), LongName("secret"),
                   "The secret required to uninstall the application when required by the organization.");
}

std::optional<std::string> Secret(const mvkcli::detail::ArgumentParser& parser) {
  return parser.Present(LongName("secret"));
}

}  // namespace detail

Cmd::Cmd(std::string name, int receiveTimeoutMs)
    : name(std::move(name)), parser(this->name, std::string(mvkcli::Version), false, std::cout) {
  parser.AddHelp(ShortHelp, LongHelp, std::string(HelpText));
  connection = std::make_unique<ipc::Connection>(ipc::Type::Req, std::string(EndpointName), false);
  connection->Set(ipc::Option::Linger, 0);
  connection->Set(ipc::Option::SndTimeo, SendTimeoutMs);
  connection->Set(ipc::Option::RcvTimeo, receiveTimeoutMs);
  connection->Start(false);
}

Cmd::~Cmd() = default;

void Cmd::SendRequest(std::initializer_list<std::optional<std::string>> values) {
  connection->Send(detail::ComposeRequest(name, values), true);
}

std::optional<std::string> Cmd::ReceiveReply() { return connection->Receive(true); }

int Cmd::Receive() {
  auto reply = ReceiveReply();
  if (!reply) {
    std::cout << TimeoutMessage << "\n";
    return 1;
  }
  std::cout << *reply << "\n";
  return 0;
}

}  // namespace mvkcli::cmd
