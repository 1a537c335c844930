// The HTTP/1.1 response reader of the stand-in's WinHTTP: status line, headers, framing
// (Content-Length, chunked, up to the end) and inflation, from bytes that arrive in pieces of
// any size. The first byte chooses decompression, a HEAD request and the piece size.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "winhttp/response.h"

#include <win32/winhttp.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const size_t piece = 1 + (flags >> 2) * 97;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t at = 0;
  win32::winhttp::Response response(
      [&](char* buffer, size_t capacity, DWORD, size_t* got) {
        *got = std::min({capacity, piece, input.size() - at});
        std::memcpy(buffer, input.data() + at, *got);
        at += *got;
        return static_cast<DWORD>(ERROR_SUCCESS);
      },
      (flags & 1) != 0, (flags & 2) != 0);
  if (response.ReadHead(0) != ERROR_SUCCESS) return 0;
  // What is read back is the same head that was parsed.
  const std::string& raw = response.RawHeaders();
  if (raw.size() < 4 || raw.compare(raw.size() - 4, 4, "\r\n\r\n") != 0 || raw.rfind("HTTP/1.", 0) != 0) std::abort();
  uint64_t body = 0;
  char buffer[4096];
  for (;;) {
    size_t count = 0;
    if (response.Available(0, &count) != ERROR_SUCCESS || count == 0) break;
    const size_t taken = response.Take(buffer, sizeof(buffer));
    if (taken == 0 || taken > sizeof(buffer) || taken > count) std::abort();
    body += taken;
    if (body > (uint64_t{64} << 20)) break;  // an inflated body may be large; enough seen
  }
  // Without inflation, a Content-Length body never yields more than it announced.
  std::string lower = raw;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if ((flags & 1) == 0 && response.ContentLength() && body > *response.ContentLength() &&
      lower.find("transfer-") == std::string::npos)
    std::abort();
  return 0;
}
