// The HTTP/1.1 response reader of the stand-in's WinHTTP: status line, headers, framing
// (Content-Length, chunked, up to the end) and inflation, from bytes that arrive in pieces of
// any size. The first byte chooses decompression, a HEAD request and the piece size. The same
// bytes read in pieces of one byte must give the same outcome, and a body read with success must
// be what a plain reference decoder makes of them (the end of a compressed stream included).
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <zlib.h>

#include "winhttp/response.h"

#include <win32/winhttp.h>

namespace {

constexpr uint64_t kEnough = uint64_t{16} << 20;

struct Outcome {
  bool ok = false;
  std::string head, body;
  bool operator==(const Outcome& o) const { return ok == o.ok && (!ok || (head == o.head && body == o.body)); }
};

Outcome Read(const std::string& input, size_t piece, bool decompress, bool head) {
  size_t at = 0;
  win32::winhttp::Response response(
      [&](char* buffer, size_t capacity, DWORD, size_t* got) {
        *got = std::min({capacity, piece, input.size() - at});
        std::memcpy(buffer, input.data() + at, *got);
        at += *got;
        return static_cast<DWORD>(ERROR_SUCCESS);
      },
      decompress, head);
  Outcome out;
  if (response.ReadHead(0) != ERROR_SUCCESS) return out;
  out.head = response.RawHeaders();
  // What is read back is the same head that was parsed.
  if (out.head.size() < 4 || out.head.compare(out.head.size() - 4, 4, "\r\n\r\n") != 0 ||
      out.head.rfind("HTTP/1.", 0) != 0)
    std::abort();
  char buffer[4096];
  for (;;) {
    size_t count = 0;
    if (response.Available(0, &count) != ERROR_SUCCESS) return out;
    if (count == 0) break;
    const size_t taken = response.Take(buffer, sizeof(buffer));
    if (taken == 0 || taken > sizeof(buffer) || taken > count) std::abort();
    out.body.append(buffer, taken);
    if (out.body.size() > kEnough) return out;  // an inflated body may be large; enough seen
  }
  out.ok = true;
  return out;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Trim(std::string text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.erase(0, 1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  return text;
}

// One-shot inflation that must reach the end of the stream; "deflate" may be raw.
std::optional<std::string> Inflate(const std::string& data, bool deflate) {
  for (const int bits : {15 + 32, -15}) {
    if (bits == -15 && !deflate) break;
    z_stream z{};
    if (inflateInit2(&z, bits) != Z_OK) return std::nullopt;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    std::string out;
    int rc = Z_OK;
    char buffer[16384];
    while (rc == Z_OK && out.size() <= kEnough) {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof(buffer);
      rc = inflate(&z, Z_NO_FLUSH);
      out.append(buffer, sizeof(buffer) - z.avail_out);
      if (rc == Z_BUF_ERROR) break;
    }
    const uLong produced = z.total_out;
    inflateEnd(&z);
    if (rc == Z_STREAM_END) return out;
    if (rc == Z_DATA_ERROR && produced == 0) continue;  // try the raw form
    return std::nullopt;
  }
  return std::nullopt;
}

// The body of a response whose head the reader accepted, decoded by the rules alone.
std::optional<std::string> Reference(const std::string& input, const std::string& head, bool decompress,
                                     bool headRequest) {
  // The head read is the last one (interim answers come before it).
  const size_t start = input.find(head);
  if (start == std::string::npos) return std::nullopt;
  const std::string rest = input.substr(start + head.size());
  const int status = std::atoi(head.c_str() + 9);
  std::optional<uint64_t> length;
  std::string te, encoding;
  bool hasTe = false;
  for (size_t at = head.find("\r\n") + 2; at < head.size();) {
    const size_t end = head.find("\r\n", at);
    const std::string line = head.substr(at, end - at);
    at = end + 2;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = Lower(line.substr(0, colon)), value = Trim(line.substr(colon + 1));
    if (name == "content-length") length = std::strtoull(value.c_str(), nullptr, 10);
    if (name == "transfer-encoding") hasTe = true, te = Lower(value);
    if (name == "content-encoding") encoding = Lower(value);
  }
  if (headRequest || status == 204 || status == 304) return std::string();
  const size_t comma = te.rfind(',');
  const bool chunked = hasTe && Trim(te.substr(comma == std::string::npos ? 0 : comma + 1)) == "chunked";
  std::string body;
  if (chunked) {
    size_t at = 0;
    for (;;) {
      const size_t end = rest.find("\r\n", at);
      if (end == std::string::npos) return std::nullopt;
      const std::string line = rest.substr(at, end - at);
      at = end + 2;
      const uint64_t size = std::strtoull(Trim(line.substr(0, line.find(';'))).c_str(), nullptr, 16);
      if (size == 0) break;
      if (size > rest.size() - at) return std::nullopt;
      body += rest.substr(at, size);
      at += size + 2;
    }
  } else if (!hasTe && length) {
    if (*length > rest.size()) return std::nullopt;
    body = rest.substr(0, *length);
  } else {
    body = rest;
  }
  const bool inflating = decompress && (encoding == "gzip" || encoding == "x-gzip" || encoding == "deflate");
  if (!inflating || body.empty()) return inflating && body.empty() && !(!hasTe && length && *length == 0)
                                             ? std::nullopt
                                             : std::optional<std::string>(body);
  return Inflate(body, encoding == "deflate");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const size_t piece = 1 + (flags >> 2) * 97;
  const bool decompress = (flags & 1) != 0, head = (flags & 2) != 0;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  const Outcome read = Read(input, piece, decompress, head);
  // How the bytes arrived changes nothing.
  if (input.size() <= 65536 && !(Read(input, 1, decompress, head) == read)) std::abort();
  if (!read.ok || read.body.size() > kEnough) return 0;
  const auto expected = Reference(input, read.head, decompress, head);
  if (!expected || *expected != read.body) std::abort();
  return 0;
}
