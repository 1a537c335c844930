#include "cmd/endpoint_check.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <sys/stat.h>

namespace mvkcli::cmd::detail {

namespace {

namespace fs = std::filesystem;

// Returns the first reason against the folder, or nullopt if there is none. The type is tested
// before owner and mode, so a link is reported as not being a directory.
std::optional<std::string> CheckFolder(const fs::path& folder) {
  const std::string path = folder.string();
  struct stat st {};
  // lstat: a link in the chain is itself refused, whatever it points at.
  if (::lstat(path.c_str(), &st) != 0) return "'" + path + "' cannot be examined: " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "'" + path + "' is not a directory";
  if (st.st_uid != 0) return "'" + path + "' does not belong to root";
  // Either write bit is enough to refuse: 0755 passes, 0775 fails on the group bit and 0777 on
  // both.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "'" + path + "' is writable by other users";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> CheckFolders(const fs::path& top, const fs::path& endpointFile) {
  // A bare file name has no parent path and stands for the current folder.
  const fs::path folder = endpointFile.parent_path().empty() ? fs::path(".") : endpointFile.parent_path();
  const fs::path below = folder.lexically_relative(top);
  // A folder outside top, or one that cannot be related to it, has no chain to walk, so it is
  // checked alone.
  if (below.empty() || *below.begin() == "..") return CheckFolder(folder);
  fs::path walked = top;
  if (auto reason = CheckFolder(walked)) return reason;
  for (const auto& piece : below) {
    // When the file lies directly in top the relative path is ".", and top has been checked
    // already. With top /a and file /a/b/c.sock, the folders checked are /a and /a/b.
    if (piece == ".") continue;
    walked /= piece;
    if (auto reason = CheckFolder(walked)) return reason;
  }
  return std::nullopt;
}

Verdict JudgePeer(const std::string& address, const mvkfl::network::ipc::detail::ConnectedPeer& peer) {
  constexpr std::string_view kIpc = "ipc://", kTcp = "tcp://";
  std::string where = address;
  if (address.rfind(kIpc, 0) == 0)
    where = "'" + address.substr(kIpc.size()) + "'";
  else if (address.rfind(kTcp, 0) == 0)
    where = address.substr(kTcp.size());
  if (!peer.connected) return {Server::Absent, "nobody serves " + where};
  if (!peer.owner) return {Server::Refused, "the server of " + where + " is unknown"};
  if (*peer.owner != 0)
    return {Server::Refused, where + " is served by uid " + std::to_string(*peer.owner) + ", not root"};
  return {Server::Trusted, ""};
}

}  // namespace mvkcli::cmd::detail
