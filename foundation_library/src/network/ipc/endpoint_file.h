// What a binder does to the endpoint file it owns.
#pragma once

#include <string>

namespace mvkfl::network::ipc::detail {

// Owner all, group and others read and write, sticky bit, protected list; a failure throws
// "Failed to change permissions of '<path>'. <reason>" with the caller's source file.
void ProtectEndpointFile(const std::string& path, const char* source, int line);

// A machine-scope binder's file gets a fixed mode whatever the umask: a socket only its owner
// (and root) may connect to, a port file that only its owner may write. Same failure text.
void RestrictEndpointFile(const std::string& path, const char* source, int line);

// What a binder does to the file after a successful bind in the scope.
inline void SecureEndpointFile(const std::string& path, bool userScope, const char* source, int line) {
  if (userScope)
    ProtectEndpointFile(path, source, line);
  else
    RestrictEndpointFile(path, source, line);
}

}  // namespace mvkfl::network::ipc::detail
