// Endpoint resolution shared by connections and the proxy.
#pragma once

#include <mvkfl/export.h>

#include <string>
#include <vector>

namespace mvkfl::network::ipc::detail {

// The endpoint file of a name in the scope's IPC directory.
MVKFL_API std::string GetIpcFilePath(const std::string& name, bool userScope);
// The ZeroMQ endpoint text of a name: ipc://<file>, or tcp://127.0.0.1:<port from the port file>.
MVKFL_API std::string GetAddress(const std::string& name, bool userScope);
MVKFL_API void WritePortFile(const std::string& path, int port);
// The OS version's numbers up to the first piece that is not a number.
MVKFL_API std::vector<unsigned long> ParseOsVersion();

}  // namespace mvkfl::network::ipc::detail
