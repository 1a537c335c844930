// The REST session's reading of a response header block: the status line, the header lines and
// the Content-Length; malformed blocks fail with the runtime errors the session turns into
// failed responses, never otherwise.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "rest/session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mvkfl::rest::detail::WinHttpResult result;
  result.rawHeaders.assign(reinterpret_cast<const char*>(data), size);
  result.bytes = size;
  try {
    const mvkfl::rest::Response r = mvkfl::rest::detail::MakeResponse(result);
    if (result.rawHeaders.empty() ? r.statusCode != 0 : r.statusLine.empty()) std::abort();
    if (r.reason.empty() && !result.rawHeaders.empty()) std::abort();
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  } catch (const std::runtime_error&) {
  }
  return 0;
}
