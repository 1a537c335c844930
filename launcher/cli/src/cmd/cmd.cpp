#include "cmd/cmd.h"

#include "cmd/endpoint_check.h"
#include "cmd/request.h"
#include "constants.h"

#include <mvkfl/filesystem/directory.h>
#include <mvkfl/network/ipc/address.h>
#include <mvkfl/network/ipc/connection.h>
#include <mvkfl/network/ipc/detail/address.h>
#include <mvkfl/network/ipc/detail/peer.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

namespace mvkcli::cmd {

namespace ipc = mvkfl::network::ipc;

namespace {

constexpr int SendTimeoutMs = 5000;
constexpr auto ConfirmPeriod = std::chrono::milliseconds(50);
// How long one connection may take to be made before it is given up and made again.
constexpr auto ConnectAttempt = std::chrono::milliseconds(250);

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
  if (!connection && lender != nullptr && lender->connection && !lender->used) {
    connection = std::move(lender->connection);
    connection->Set(ipc::Option::RcvTimeo, receiveTimeoutMs);
  }
  if (!connection) {
    auto made = std::make_unique<ipc::Connection>(ipc::Type::Req, std::string(EndpointName), false);
    made->Set(ipc::Option::Linger, 0);
    made->Set(ipc::Option::SndTimeo, SendTimeoutMs);
    made->Set(ipc::Option::RcvTimeo, receiveTimeoutMs);
    // The request goes over the one connection ConfirmAgent checks, never over a later one.
    ipc::detail::ConnectionPeer::Watch(*made);
    made->Start(false);
    connection = std::move(made);
  }
  return *connection;
}

Cmd::~Cmd() = default;

bool Cmd::ConfirmAgent() {
  namespace fs = std::filesystem;
  using Clock = std::chrono::steady_clock;
  const fs::path top = mvkfl::filesystem::GetDirectoryPath(mvkfl::filesystem::DirectoryIdx::ProgramData);
  const fs::path file = fs::path(mvkfl::network::ipc::IpcDirectoryPath()) / std::string(EndpointName);
  const auto end = Clock::now() + std::chrono::milliseconds(receiveTimeoutMs);
  for (;;) {
    detail::Verdict verdict{detail::Server::Absent, ""};
    if (auto reason = detail::CheckFolders(top, file)) {
      verdict = {detail::Server::Refused, *reason};
    } else {
      ipc::Connection& link = Link();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      const auto peer = ipc::detail::ConnectionPeer::Wait(link, std::clamp(left, std::chrono::milliseconds(0), ConnectAttempt));
      // Resolved again for the text only: the connection has its own address.
      verdict = detail::JudgePeer(ipc::detail::GetAddress(std::string(EndpointName), false), peer);
    }
    if (verdict.server == detail::Server::Trusted) return true;
    if (verdict.server == detail::Server::Refused) {
      std::cerr << "Refusing to send the request: the agent's endpoint is not served by the system account ("
                << verdict.reason << ")." << "\n";
      return false;
    }
    // Not made (nobody served the endpoint yet): ZeroMQ will not try again, so a new one is made;
    // a port file may appear meanwhile while the agent starts.
    connection.reset();
    if (Clock::now() >= end) break;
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
