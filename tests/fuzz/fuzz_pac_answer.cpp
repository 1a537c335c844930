// The answer of a proxy auto-config script as a WinHTTP list, against the list read from the
// answer by hand (pac_oracle.h).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pac_oracle.h"
#include "winhttp/pac_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string answer(reinterpret_cast<const char*>(data), size);
  if (win32::winhttp::PacProxyList(answer) != mvkfuzz::ExpectedPacList(answer)) std::abort();
  return 0;
}
