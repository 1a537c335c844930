/*
 * Sets the permission bits of an endpoint's file through one shared helper, which turns a failed
 * change into an exception carrying the caller's source and line.
 */
#include "network/ipc/endpoint_file.h"

#include <mvkfl/filesystem/filesystem.h>
#include <mvkfl/util/exception.h>

#include <filesystem>

namespace mvkfl::network::ipc::detail {

namespace {

void Apply(const std::string& path, std::filesystem::perms perms, const char* source, int line) {
  const auto result = mvkfl::filesystem::Permissions(path, perms, mvkfl::filesystem::ExtendedPermissions::Protected);
  if (!result.HasValue())
    throw mvkfl::util::Exception("Failed to change permissions of '" + path + "'. " + result.Reason(), source, line);
}

}  // namespace

void ProtectEndpointFile(const std::string& path, const char* source, int line) {
  Apply(path, static_cast<std::filesystem::perms>(01766), source, line);
}

void RestrictEndpointFile(const std::string& path, const char* source, int line) {
  // The file kind decides the mode: connecting to a Unix socket needs write permission, so 0600
  // shuts other users out, while 0644 lets them read a port number.
  const bool socket = mvkfl::filesystem::IsIpcFile(path);
  Apply(path, static_cast<std::filesystem::perms>(socket ? 0600 : 0644), source, line);
}

}  // namespace mvkfl::network::ipc::detail
