#include "cmd/endpoint_check.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace mvkcli::cmd::detail {

namespace {

std::optional<std::string> CheckOwner(const std::string& path) {
  struct stat st {};
  // lstat: a symbolic link is judged by itself (its mode is 0777, so it is refused).
  if (::lstat(path.c_str(), &st) != 0) return "'" + path + "' cannot be examined: " + std::strerror(errno);
  if (st.st_uid != 0) return "'" + path + "' does not belong to root";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "'" + path + "' is writable by other users";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> CheckAgentEndpoint(const std::filesystem::path& endpointFile) {
  std::filesystem::path directory = endpointFile.parent_path();
  if (directory.empty()) directory = ".";
  if (auto reason = CheckOwner(directory.string())) return reason;
  return CheckOwner(endpointFile.string());
}

}  // namespace mvkcli::cmd::detail
