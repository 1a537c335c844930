// The services of the rest of foundation that the IPC code calls, one call each.
#pragma once

#include <mvkfl/util/result.h>

#include <filesystem>
#include <string>

namespace mvkfl::network::ipc::detail {

// The scope's IPC directory: Comm, or Comm/Ext for the user scope.
std::filesystem::path CommDirectory(bool userScope);
bool IsDirectory(const std::string& path);
// Removes an endpoint or port file; failures are of no interest to the callers.
void DeleteEndpointFile(const std::string& path);
// Owner all, group and others read and write, sticky, protected.
mvkfl::Result<void> ProtectEndpointFile(const std::string& path);

}  // namespace mvkfl::network::ipc::detail
