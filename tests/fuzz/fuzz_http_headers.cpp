// The REST session's reading of a response header block, and the transport's reading of the same
// head: one reading shared by both.
//
// Oracles: a block fails only with the runtime errors the session turns into failed responses;
// any head the transport accepts, the session reads without failing, with the transport's status
// code, a reason text, and as its length the transport's Content-Length when the header is
// written "Content-Length" (RFC 9110 8.6: one decimal length, taken alike by every reader).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include <win32/winhttp.h>

#include "rest/session.h"
#include "winhttp/response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  mvkfl::rest::detail::WinHttpResult result;
  result.rawHeaders = input;
  result.bytes = size;
  try {
    const mvkfl::rest::Response r = mvkfl::rest::detail::MakeResponse(result);
    if (result.rawHeaders.empty() ? r.statusCode != 0 : r.statusLine.empty()) std::abort();
    if (r.reason.empty() && !result.rawHeaders.empty()) std::abort();
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  } catch (const std::runtime_error&) {
  }

  // The same bytes as a server's answer to a HEAD request (no body is read).
  size_t at = 0;
  win32::winhttp::Response transport(
      [&](char* buffer, size_t capacity, DWORD, size_t* got) {
        *got = std::min(capacity, input.size() - at);
        std::memcpy(buffer, input.data() + at, *got);
        at += *got;
        return static_cast<DWORD>(ERROR_SUCCESS);
      },
      false, true);
  if (transport.ReadHead(0) != ERROR_SUCCESS) return 0;
  mvkfl::rest::detail::WinHttpResult accepted;
  accepted.rawHeaders = transport.RawHeaders();
  accepted.bytes = 12345;
  mvkfl::rest::Response r;
  try {
    r = mvkfl::rest::detail::MakeResponse(accepted);
  } catch (const std::exception&) {
    // A reason phrase is optional to the transport, required by the session: only that may part them.
    const size_t line = accepted.rawHeaders.find("\r\n");
    if (accepted.rawHeaders.find(' ', 9) < line) std::abort();
    return 0;
  }
  if (r.statusCode != std::atoi(accepted.rawHeaders.c_str() + 9) || r.reason.empty()) std::abort();
  const bool named = accepted.rawHeaders.find("\r\nContent-Length:") != std::string::npos;
  const int64_t expected = named ? static_cast<int64_t>(*transport.ContentLength()) : 12345;
  if (r.downloadedBytes != expected) std::abort();
  return 0;
}
