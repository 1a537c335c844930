/*
 * Checks that root owns both the folders of the agent's endpoint and the process serving it.
 * CheckAgentEndpoint walks the folders first and refuses on the first complaint; only then does
 * CheckServer choose the ipc or tcp check by the address prefix. The ipc check connects and asks
 * the kernel for the peer's uid, while the tcp check looks up listeners in the kernel's socket
 * tables. No state is kept, so a verdict describes the moment of the call.
 */
#include "cmd/endpoint_check.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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

// A file that cannot be opened gives an empty string, so a system without the tcp6 table simply
// adds no listeners.
std::string ReadAll(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The whole text must be hexadecimal: "C383" gives 50051, while an empty text or trailing
// characters give false.
bool ParseHex(std::string_view text, uint64_t& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

// The kernel prints addresses as the bytes of the address in host order, word by word.
bool AcceptsLoopback(std::string_view address) {
  if (address.size() == 8) return address == "0100007F" || address == "00000000";
  if (address.size() == 32)
    return address == "00000000000000000000000000000000" || address == "0000000000000000FFFF00000100007F";
  return false;
}

Verdict CheckIpc(const std::string& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return {Server::Absent, "'" + file + "' does not exist"};
  if (!S_ISSOCK(st.st_mode)) return {Server::Absent, "'" + file + "' is not a socket"};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The comparison is >= because the terminating zero must fit as well; the copy below takes
  // size() + 1 bytes.
  if (file.size() >= sizeof(address.sun_path)) return {Server::Refused, "'" + file + "' is too long for a socket"};
  std::memcpy(address.sun_path, file.c_str(), file.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {Server::Refused, std::string("no socket: ") + std::strerror(errno)};
  // This verdict stands if the connection fails, for example when a socket file was left behind by
  // a server that has ended.
  Verdict verdict{Server::Absent, "nobody serves '" + file + "'"};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
    ucred peer{};
    socklen_t size = sizeof(peer);
    // For a Unix stream socket the kernel reports the credentials the server had when it called
    // listen, not the owner of the socket file.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
      verdict = {Server::Refused, std::string("the server of '" + file + "' is unknown: ") + std::strerror(errno)};
    else if (peer.uid != 0)
      verdict = {Server::Refused, "'" + file + "' is served by uid " + std::to_string(peer.uid) + ", not root"};
    else
      verdict = {Server::Trusted, ""};
  }
  ::close(fd);
  return verdict;
}

Verdict CheckTcp(const std::string& portText) {
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port, 10);
  // The end check rejects text such as "80x", and the range check keeps the cast to uint16_t below
  // from cutting the number.
  if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 || port > 65535)
    return {Server::Refused, "'" + portText + "' is not a port"};
  std::vector<uid_t> owners;
  // Both tables are read because an IPv6 socket can also accept IPv4 connections.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const auto found = LoopbackListenerOwners(ReadAll(table), static_cast<uint16_t>(port));
    owners.insert(owners.end(), found.begin(), found.end());
  }
  if (owners.empty()) return {Server::Absent, "nobody listens on 127.0.0.1:" + portText};
  // One listener of another uid is enough to refuse, even if root listens as well: several sockets
  // can share a port, and the table does not tell which one would take the connection.
  for (uid_t uid : owners)
    if (uid != 0)
      return {Server::Refused,
              "127.0.0.1:" + portText + " is served by uid " + std::to_string(uid) + ", not root"};
  return {Server::Trusted, ""};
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

std::vector<uid_t> LoopbackListenerOwners(std::string_view table, uint16_t port) {
  std::vector<uid_t> owners;
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the column names
  while (std::getline(lines, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid;
    // Lines with fewer than eight fields are skipped; the uid is the eighth.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (state != "0A") continue;  // LISTEN
    const size_t colon = local.find(':');
    uint64_t localPort = 0, owner = 0;
    // The port follows the colon in hexadecimal, whereas the uid below is decimal.
    if (colon == std::string::npos || !ParseHex(std::string_view(local).substr(colon + 1), localPort)) continue;
    if (localPort != port || !AcceptsLoopback(std::string_view(local).substr(0, colon))) continue;
    const auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), owner, 10);
    if (ec != std::errc() || end != uid.data() + uid.size()) continue;
    owners.push_back(static_cast<uid_t>(owner));
  }
  return owners;
}

Verdict CheckServer(const std::string& address) {
  // The tcp prefix includes the literal loopback address, so a host name or another address falls
  // through to Refused.
  constexpr std::string_view kIpc = "ipc://", kTcp = "tcp://127.0.0.1:";
  if (address.rfind(kIpc, 0) == 0) return CheckIpc(address.substr(kIpc.size()));
  if (address.rfind(kTcp, 0) == 0) return CheckTcp(address.substr(kTcp.size()));
  return {Server::Refused, "'" + address + "' is not a local endpoint"};
}

Verdict CheckAgentEndpoint(const fs::path& top, const fs::path& endpointFile, const std::string& address) {
  if (auto reason = CheckFolders(top, endpointFile)) return {Server::Refused, *reason};
  return CheckServer(address);
}

}  // namespace mvkcli::cmd::detail
