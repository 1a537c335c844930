/*
 * Builds the IPC directory path and wraps three file-system operations in their error_code forms,
 * so that a file-system failure is returned as a value or dropped instead of thrown.
 */
#include "network/ipc/host_services.h"

#include <cstdlib>
#include <system_error>

namespace mvkfl::network::ipc::detail {

// TODO(ipc): replaced by the product directory table and the file-system wrappers as they
// land.

std::filesystem::path CommDirectory(bool userScope) {
  // Without ProgramData in the environment the result is /var/opt/Morvik-OXT/Comm, or
  // /var/opt/Morvik-OXT/Comm/Ext for the user scope.
  const char* data = std::getenv("ProgramData");
  std::filesystem::path dir = std::filesystem::path(data ? data : "/var/opt") / "Morvik-OXT" / "Comm";
  return userScope ? dir / "Ext" : dir;
}

bool IsDirectory(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

void DeleteEndpointFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

mvkfl::Result<void> ProtectEndpointFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(01766), ec);
  if (ec) return mvkfl::Result<void>::Failure(ec.message());
  return {};
}

}  // namespace mvkfl::network::ipc::detail
