#include "network/ipc/endpoint_file.h"

#include <mvkfl/filesystem/filesystem.h>
#include <mvkfl/util/exception.h>

#include <filesystem>

namespace mvkfl::network::ipc::detail {

void ProtectEndpointFile(const std::string& path, const char* source, int line) {
  const auto result = mvkfl::filesystem::Permissions(path, static_cast<std::filesystem::perms>(01766),
                                                     mvkfl::filesystem::ExtendedPermissions::Protected);
  if (!result.HasValue())
    throw mvkfl::util::Exception("Failed to change permissions of '" + path + "'. " + result.Reason(), source, line);
}

}  // namespace mvkfl::network::ipc::detail
