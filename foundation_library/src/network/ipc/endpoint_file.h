// What a binder does to the endpoint file it owns.
#pragma once

#include <string>

namespace mvkfl::network::ipc::detail {

// Owner all, group and others read and write, sticky bit, protected list; a failure throws
// "Failed to change permissions of '<path>'. <reason>" with the caller's source file.
void ProtectEndpointFile(const std::string& path, const char* source, int line);

}  // namespace mvkfl::network::ipc::detail
