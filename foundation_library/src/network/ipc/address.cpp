/*
 * Turns an IPC name and scope into the address a connection uses. Where Unix domain sockets are
 * supported, the address is the file path itself; otherwise the same path is used to look up a
 * loopback TCP port.
 */
#include <mvkfl/network/ipc/address.h>
#include <mvkfl/network/ipc/detail/address.h>
#include <mvkfl/util/exception.h>

#include <mvkfl/filesystem/directory.h>

namespace mvkfl::network::ipc {

namespace {

constexpr char kSource[] = "src/network/ipc/address";

std::filesystem::path Directory(bool userScope) {
  return mvkfl::filesystem::GetDirectoryPath(userScope ? mvkfl::filesystem::DirectoryIdx::CommExt
                                                       : mvkfl::filesystem::DirectoryIdx::Comm);
}

}  // namespace

std::string IpcDirectoryPath() { return Directory(false).string(); }

std::string IpcUserDirectoryPath() { return Directory(true).string(); }

namespace detail {

std::string GetIpcFilePath(const std::string& name, bool userScope) {
  // An empty name would yield the directory instead of a file in it.
  if (name.empty()) throw mvkfl::util::Exception("IPC file name must not be empty.", kSource, __LINE__);
  return (Directory(userScope) / name).string();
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
