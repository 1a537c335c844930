/*
 * Gives the console commands one request and reply exchange with the agent over a connection made
 * on demand. ConfirmAgent has to run before SendRequest: it checks who serves the endpoint and, if
 * nobody does in time, sets agentAbsent. After that, sending does nothing and the reply is empty,
 * so Receive prints the time-out text. Link supplies the connection, borrowed or new.
 */
#include "cmd/cmd.h"

#include "cmd/endpoint_check.h"
#include "cmd/request.h"
#include "constants.h"

#include <mvkfl/filesystem/directory.h>
#include <mvkfl/network/ipc/address.h>
#include <mvkfl/network/ipc/connection.h>
#include <mvkfl/network/ipc/detail/address.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

namespace mvkcli::cmd {

namespace ipc = mvkfl::network::ipc;

namespace {

constexpr int SendTimeoutMs = 5000;
constexpr auto ConfirmPeriod = std::chrono::milliseconds(50);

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

// parser reads this->name since the parameter has been moved from by then; name must stay declared
// before parser in the class.
Cmd::Cmd(std::string name, int receiveTimeoutMs)
    : name(std::move(name)),
      parser(this->name, std::string(mvkcli::Version), false, std::cout),
      receiveTimeoutMs(receiveTimeoutMs) {
  parser.AddHelp(ShortHelp, LongHelp, std::string(HelpText));
}

ipc::Connection& Cmd::Link() {
  // A request socket alternates strictly between sending and receiving, so only a connection its
  // owner never used is taken over. The lender is left without one and makes a new one if it needs
  // it.
  if (!connection && lender != nullptr && lender->connection && !lender->used) {
    connection = std::move(lender->connection);
    connection->Set(ipc::Option::RcvTimeo, receiveTimeoutMs);
  }
  if (!connection) {
    auto made = std::make_unique<ipc::Connection>(ipc::Type::Req, std::string(EndpointName), false);
    made->Set(ipc::Option::Linger, 0);
    made->Set(ipc::Option::SndTimeo, SendTimeoutMs);
    made->Set(ipc::Option::RcvTimeo, receiveTimeoutMs);
    made->Start(false);
    // Stored only after Start succeeds, so after an exception the next call begins anew.
    connection = std::move(made);
  }
  return *connection;
}

Cmd::~Cmd() = default;

bool Cmd::ConfirmAgent() {
  namespace fs = std::filesystem;
  const fs::path top = mvkfl::filesystem::GetDirectoryPath(mvkfl::filesystem::DirectoryIdx::ProgramData);
  const fs::path file = fs::path(mvkfl::network::ipc::IpcDirectoryPath()) / std::string(EndpointName);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(receiveTimeoutMs);
  for (;;) {
    // Resolved again each time: a port file may appear while the agent starts.
    const std::string address = mvkfl::network::ipc::detail::GetAddress(std::string(EndpointName), false);
    const detail::Verdict verdict = detail::CheckAgentEndpoint(top, file, address);
    if (verdict.server == detail::Server::Trusted) return true;
    if (verdict.server == detail::Server::Refused) {
      std::cerr << "Refusing to send the request: the agent's endpoint is not served by the system account ("
                << verdict.reason << ")." << "\n";
      return false;
    }
    // Tested after the check, so the endpoint is looked at once even with a time-out of 0.
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(ConfirmPeriod);
  }
  agentAbsent = true;
  return true;
}

void Cmd::SendRequest(std::initializer_list<std::optional<std::string>> values) {
  if (agentAbsent) return;
  // Set before sending, so a connection whose send threw is not lent out either.
  used = true;
  Link().Send(detail::ComposeRequest(name, values), true);
}

std::optional<std::string> Cmd::ReceiveReply() {
  if (agentAbsent) return std::nullopt;
  used = true;
  return Link().Receive(true);
}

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
