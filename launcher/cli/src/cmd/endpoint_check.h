// Who serves the agent's endpoint: requests carry secrets and the uninstall reply is run as a
// command line, so nothing is sent before the connection that carries it is known to lead to the
// system account.
#pragma once

#include <mvkfl/network/ipc/detail/peer.h>

#include <filesystem>
#include <optional>
#include <string>

namespace mvkcli::cmd::detail {

enum class Server { Trusted, Absent, Refused };

struct Verdict {
  Server server;
  std::string reason;  // why the endpoint is refused or absent
};

// The folders from `top` down to the endpoint file's folder must be real directories that
// belong to root and that nobody else may write, so that nobody else can replace the endpoint
// file (a socket file's own write bit only lets others connect). Returns why not, or nothing.
std::optional<std::string> CheckFolders(const std::filesystem::path& top, const std::filesystem::path& endpointFile);

// The verdict on the connection made to the ZeroMQ endpoint text: trusted only when it was made
// and its peer belongs to root.
Verdict JudgePeer(const std::string& address, const mvkfl::network::ipc::detail::ConnectedPeer& peer);

}  // namespace mvkcli::cmd::detail
