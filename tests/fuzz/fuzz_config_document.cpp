// The configuration store's document load on any text: a failed load leaves the store as it was;
// a load that succeeds saves a document that loads back to the same save.
#include <mvkfl/config/config.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string before = mvkfl::config::Serialize();
  try {
    mvkfl::config::Deserialize(text);
  } catch (const std::exception&) {
    if (mvkfl::config::Serialize() != before) std::abort();
    return 0;
  }
  const std::string saved = mvkfl::config::Serialize();
  mvkfl::config::Deserialize(saved);
  if (mvkfl::config::Serialize() != saved) std::abort();
  return 0;
}
