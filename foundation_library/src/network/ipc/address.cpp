#include <mvkfl/network/ipc/address.h>
#include <mvkfl/network/ipc/detail/address.h>
#include <mvkfl/util/exception.h>

#include "network/ipc/host_services.h"

namespace mvkfl::network::ipc {

namespace {
constexpr char kSource[] = "src/network/ipc/address";
}

std::string IpcDirectoryPath() { return detail::CommDirectory(false).string(); }

std::string IpcUserDirectoryPath() { return detail::CommDirectory(true).string(); }

namespace detail {

std::string GetIpcFilePath(const std::string& name, bool userScope) {
  if (name.empty()) throw mvkfl::util::Exception("IPC file name must not be empty.", kSource, __LINE__);
  return (CommDirectory(userScope) / name).string();
}

std::string GetAddress(const std::string& name, bool userScope) {
  // Asked on every call: the answer follows the stored OS version.
  if (UnixDomainSocketIsSupported()) return "ipc://" + GetIpcFilePath(name, userScope);
  const std::string file = GetIpcFilePath(name, userScope);
  std::string port = ReadPortFile(file);
  if (port.empty()) {
    port = GeneratePortFile(file);
    if (port.empty()) throw mvkfl::util::Exception("Could not determine TCP port.", kSource, __LINE__);
  }
  return "tcp://127.0.0.1:" + port;
}

}  // namespace detail

}  // namespace mvkfl::network::ipc
