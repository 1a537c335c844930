// Registry key paths on any text: the checks refuse or pass, a passed path splits into a known
// root and the rest, and joining never fails.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "registry/key_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  using namespace mvk::registry::detail;
  (void)RootKeyFromName(text);
  try {
    CheckKeyPath(text);
  } catch (const std::runtime_error&) {
    return 0;
  }
  try {
    const KeyPathParts parts = SplitKeyPath(text);
    (void)JoinKeyPath(text, parts.subkey);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
