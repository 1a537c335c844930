// Who serves the agent's endpoint: requests carry secrets and the uninstall reply is run as a
// command line, so nothing is sent before the server is known to be the system account.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The owners of the listening TCP sockets in a kernel socket table (/proc/net/tcp or tcp6 text)
// that accept connections to 127.0.0.1 at the port.
std::vector<uid_t> LoopbackListenerOwners(std::string_view table, uint16_t port);

// Who serves the ZeroMQ endpoint text right now: over ipc the peer credentials of a connection
// to the socket file, over tcp the owners of the listening sockets on the loopback port.
Verdict CheckServer(const std::string& address);

// The folders, then the server.
Verdict CheckAgentEndpoint(const std::filesystem::path& top, const std::filesystem::path& endpointFile,
                           const std::string& address);

}  // namespace mvkcli::cmd::detail
