// The base of the console commands: a sub-command parser and an IPC connection to the agent.
#pragma once

#include "argument_parser.h"

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mvkfl::network::ipc {
class Connection;
}

namespace mvkcli::cmd {

// The agent service's endpoint for console requests, machine scope.
inline constexpr std::string_view EndpointName = "cli.mvk";
inline constexpr std::string_view TimeoutMessage =
    "Timed out waiting for response. Please ensure Morvik-OXT is running.";

namespace detail {

inline constexpr int ShortTimeoutMs = 5000;
inline constexpr int LongTimeoutMs = 15000;

// Option names: the short prefix and a letter, the long prefix and a word.
std::string ShortName(char letter);
std::string LongName(std::string_view word);

// /s, /secret of deregister, register and uninstall.
void AddSecretOption(mvkcli::detail::ArgumentParser& parser);
std::optional<std::string> Secret(const mvkcli::detail::ArgumentParser& parser);

}  // namespace detail

class Cmd {
 public:
  // Creates the parser. The connection to the agent's endpoint is made by `Link`, at once for the
  // first command (see CreateCommands) and on first use for the others.
  Cmd(std::string name, int receiveTimeoutMs);
  Cmd(const Cmd&) = delete;
  Cmd& operator=(const Cmd&) = delete;

  virtual void Send() = 0;
  // Prints the reply and returns 0, or prints the time-out text and returns 1.
  virtual int Receive();
  virtual ~Cmd();

  // Waits up to the receive time-out for the command's connection to be made and checks who is at
  // its other end. False (with the reason on standard error) when somebody other than the system
  // account serves it or could have set it up; nothing must then be sent. When nobody serves it
  // in time, nothing is sent either and the command reports the time-out as if the agent had not
  // answered. The connection checked is the one that carries the request: ZeroMQ does not
  // reconnect it.
  bool ConfirmAgent();

  // The connection, made and connected on first use: the endpoint's address, a ZeroMQ context and
  // socket, Linger 0, the send and receive time-outs, connect. Throws what the connection throws.
  // A command that borrows from another takes that one's connection instead, if it was made and
  // never used, and sets its own receive time-out on it.
  mvkfl::network::ipc::Connection& Link();
  void BorrowFrom(Cmd& lender) { this->lender = &lender; }

  const std::string& Name() const { return name; }
  mvkcli::detail::ArgumentParser& Parser() { return parser; }

 protected:
  // Sends the name followed by the given values as one frame.
  void SendRequest(std::initializer_list<std::optional<std::string>> values);
  std::optional<std::string> ReceiveReply();

  std::string name;
  mvkcli::detail::ArgumentParser parser;
  std::unique_ptr<mvkfl::network::ipc::Connection> connection;

 private:
  int receiveTimeoutMs;
  bool agentAbsent = false;
  Cmd* lender = nullptr;
  bool used = false;  // sent or received on its connection
};

}  // namespace mvkcli::cmd
