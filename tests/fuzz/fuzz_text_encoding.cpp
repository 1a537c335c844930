// The text-encoding reader on any stream: marks of UTF-8 and both UTF-16 orders, any count.
#include <mvkfl/storage/encoding.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t n = data[0] == 0xFF ? SIZE_MAX : data[0] * 3;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    std::istringstream in(bytes);
    (void)mvkfl::storage::encoding::GetUtf8String(in, n);
  } catch (const std::exception&) {
  }
  try {
    std::istringstream in(bytes);
    if (mvkfl::storage::encoding::ReadBytes(in, n).size() > bytes.size()) std::abort();
  } catch (const std::exception&) {
  }
  return 0;
}
