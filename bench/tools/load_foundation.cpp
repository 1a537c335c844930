// Loads foundation with every library it needs and ends: the start that any program built on it
// pays before its first statement, timed beside morvik-oxt-cli by bench_cli.
#include <mvkfl/network/ipc/address.h>

int main() {
  // A use the compiler cannot drop keeps the link to foundation, whatever the linker's defaults.
  auto* volatile keep = &mvkfl::network::ipc::IpcDirectoryPath;
  return keep == nullptr ? 1 : 0;
}
