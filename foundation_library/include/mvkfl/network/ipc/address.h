// Endpoint directories, transport choice and port files of the local IPC channel.
#pragma once

#include <mvkfl/export.h>

#include <string>

namespace mvkfl::network::ipc {

// The machine-scope IPC directory.
MVKFL_API std::string IpcDirectoryPath();
// The user-scope IPC directory.
MVKFL_API std::string IpcUserDirectoryPath();
// True when the OS version is later than 10.0.19041: endpoints are then Unix-domain sockets.
MVKFL_API bool UnixDomainSocketIsSupported();
// A TCP port that was free on 127.0.0.1 a moment ago; it is not reserved.
MVKFL_API int GetAvailableTcpPort();
// The first five characters of a port file, or "" when it cannot be opened.
MVKFL_API std::string ReadPortFile(const std::string& path);
// Picks a free port, writes it to the port file and returns it as decimal text.
MVKFL_API std::string GeneratePortFile(const std::string& path);

}  // namespace mvkfl::network::ipc
