// The HTTP/1.1 response reader of the stand-in's WinHTTP: status line, headers, framing and the
// codings undone, from bytes that arrive in pieces of any size from a source that may fail.
//
// Input: byte 0 chooses decompression (bit 0), a HEAD request (bit 1) and the piece size; byte 1
// is a number of KiB of filler header inserted after the first line, so that heads reach past
// the 64 KiB head limit; byte 2, when not 0, is where the source fails (a fraction of the
// input); the rest is what the server sends.
//
// Oracles, written from RFC 9112 (message framing, chunked coding), RFC 9110 (lists, 5.6.1;
// Content-Length, 8.6; codings), RFC 1950/1951/1952 (zlib, deflate, gzip as a series of
// members): a body read with success is what the reference below makes of the bytes; the same
// bytes in pieces of another size give the same outcome; a source that fails never gives a body
// the whole input would not give, nor a body that ends with the connection.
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
constexpr size_t kMaxHead = 65536;  // the stand-in's limit on the heads of one response

struct Outcome {
  bool ok = false;
  std::string head, body;
  bool operator==(const Outcome& o) const { return ok == o.ok && (!ok || (head == o.head && body == o.body)); }
};

Outcome Read(const std::string& input, size_t piece, bool decompress, bool head, size_t failAt) {
  size_t at = 0;
  win32::winhttp::Response response(
      [&](char* buffer, size_t capacity, DWORD, size_t* got) {
        if (at >= failAt) return static_cast<DWORD>(ERROR_WINHTTP_CONNECTION_ERROR);
        *got = std::min({capacity, piece, input.size() - at, failAt - at});
        std::memcpy(buffer, input.data() + at, *got);
        at += *got;
        return static_cast<DWORD>(ERROR_SUCCESS);
      },
      decompress, head);
  Outcome out;
  if (response.ReadHead(0) != ERROR_SUCCESS) return out;
  out.head = response.RawHeaders();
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

// OWS is spaces and horizontal tabs (RFC 9110 5.6.3).
std::string Trim(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
  return text.substr(b, e - b);
}

// "#element" (RFC 9110 5.6.1): comma-separated, OWS around, empty elements ignored.
std::vector<std::string> List(const std::string& value) {
  std::vector<std::string> items;
  size_t at = 0;
  for (;;) {
    const size_t comma = value.find(',', at);
    const std::string item = Trim(value.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (!item.empty()) items.push_back(Lower(item));
    if (comma == std::string::npos) return items;
    at = comma + 1;
  }
}

// One zlib call over the whole input: the decoded bytes and how many input bytes the stream
// took, when the stream ends inside the input.
struct Stream {
  std::string out;
  size_t used = 0;
};
std::optional<Stream> OneStream(const std::string& data, int bits, bool* producedNothing) {
  z_stream z{};
  if (inflateInit2(&z, bits) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  Stream s;
  int rc = Z_OK;
  char buffer[16384];
  while (rc == Z_OK && s.out.size() <= kEnough) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof(buffer);
    rc = inflate(&z, Z_NO_FLUSH);
    s.out.append(buffer, sizeof(buffer) - z.avail_out);
    if (rc == Z_BUF_ERROR) break;
  }
  if (producedNothing != nullptr) *producedNothing = z.total_out == 0;
  s.used = z.total_in;
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return s;
}

// gzip (RFC 1952): a series of members, each a whole gzip stream, and nothing else after them.
std::optional<std::string> Gunzip(const std::string& data) {
  std::string out;
  for (size_t at = 0; at < data.size();) {
    const auto member = OneStream(data.substr(at), 15 + 16, nullptr);
    if (!member) return std::nullopt;
    out += member->out;
    at += member->used;
    if (out.size() > kEnough) return out;
  }
  return out;
}

// deflate: one zlib stream (RFC 1950), or, from servers that leave the wrapper off, one raw
// deflate stream (RFC 1951); nothing after it.
std::optional<std::string> Undeflate(const std::string& data) {
  if (data.empty()) return std::string();
  bool nothing = false;
  auto s = OneStream(data, 15, &nothing);
  if (!s && nothing) s = OneStream(data, -15, nullptr);
  if (!s || (s->used != data.size() && s->out.size() <= kEnough)) return std::nullopt;
  return s->out;
}

std::optional<std::string> Undo(const std::string& coding, const std::string& data) {
  if (coding == "gzip" || coding == "x-gzip") return Gunzip(data);
  if (coding == "deflate") return Undeflate(data);
  return std::nullopt;
}

struct Reference {
  std::optional<std::string> body;  // none: the response is not a valid whole one
  bool untilClose = false;          // its body ends with the connection
};

// The body of the response whose head the reader returned, decoded by the rules alone.
Reference Expected(const std::string& input, const std::string& head, bool decompress, bool headRequest) {
  Reference ref;
  // Interim answers (1xx but 101) come first; the head that follows them is the response's.
  size_t start = 0;
  for (;;) {
    const size_t end = input.find("\r\n\r\n", start);
    if (end == std::string::npos || input.size() - start < 12) return ref;
    const int code = std::atoi(input.c_str() + start + 9);
    if (code >= 100 && code < 200 && code != 101) {
      start = end + 4;
      continue;
    }
    if (input.compare(start, end + 4 - start, head) != 0) return ref;
    break;
  }
  if (start + head.size() > kMaxHead) return ref;
  const std::string rest = input.substr(start + head.size());
  const int status = std::atoi(head.c_str() + 9);
  std::vector<std::optional<uint64_t>> lengths;
  std::vector<std::string> transfer, content;
  bool hasTransfer = false;
  for (size_t at = head.find("\r\n") + 2; at + 2 < head.size();) {
    const size_t end = head.find("\r\n", at);
    const std::string line = head.substr(at, end - at);
    at = end + 2;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return ref;
    const std::string name = Lower(line.substr(0, colon)), value = Trim(line.substr(colon + 1));
    if (name == "content-length") {
      // 1*DIGIT; large values are refused rather than wrapped.
      const bool digits = !value.empty() && value.size() <= 19 &&
                          std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
      lengths.push_back(digits && std::strtoull(value.c_str(), nullptr, 10) <= 0x7FFFFFFFFFFFFFFFull
                            ? std::optional<uint64_t>(std::strtoull(value.c_str(), nullptr, 10))
                            : std::nullopt);
    } else if (name == "transfer-encoding") {
      hasTransfer = true;
      for (auto& item : List(value)) transfer.push_back(item);
    } else if (name == "content-encoding") {
      for (auto& item : List(value)) content.push_back(item);
    }
  }
  std::optional<uint64_t> length;
  for (const auto& l : lengths) {
    if (!l || (length && *length != *l)) return ref;  // invalid, or two that differ (RFC 9112 6.3)
    length = l;
  }
  // chunked only as the final coding and once (RFC 9112 6.1); a length beside codings is an
  // error; so is a coding that cannot be undone.
  bool chunked = false;
  for (size_t i = 0; i < transfer.size(); ++i) {
    if (transfer[i] == "chunked" && i + 1 == transfer.size()) chunked = true;
    else if (transfer[i] != "gzip" && transfer[i] != "x-gzip" && transfer[i] != "deflate") return ref;
  }
  if (hasTransfer && (transfer.empty() || length)) return ref;
  if (headRequest || status == 204 || status == 304) {
    ref.body = std::string();
    return ref;
  }
  std::string body;
  if (chunked) {
    // chunk = chunk-size [ chunk-ext ] CRLF chunk-data CRLF; last-chunk; trailer-section CRLF.
    size_t at = 0;
    for (;;) {
      const size_t end = rest.find("\r\n", at);
      if (end == std::string::npos) return ref;
      std::string size = Trim(rest.substr(at, std::min(rest.find(';', at), end) - at));
      at = end + 2;
      size.erase(0, std::min(size.find_first_not_of('0'), size.size() - 1));  // leading zeros add nothing
      if (size.empty() || size.size() > 16 || !std::all_of(size.begin(), size.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) != 0;
          }))
        return ref;
      const uint64_t n = std::strtoull(size.c_str(), nullptr, 16);
      if (n == 0) break;
      if (n > rest.size() - at || rest.compare(at + n, 2, "\r\n") != 0) return ref;
      body += rest.substr(at, n);
      at += n + 2;
    }
    for (;;) {  // the trailer lines, up to the blank one
      const size_t end = rest.find("\r\n", at);
      if (end == std::string::npos) return ref;
      if (end == at) break;
      at = end + 2;
    }
  } else if (hasTransfer || !length) {
    ref.untilClose = true;
    body = rest;
  } else {
    if (*length > rest.size()) return ref;
    body = rest.substr(0, *length);
  }
  // Codings are undone in the reverse order of their application: transfer codings always,
  // content codings when decompression is on and every one is known (else the body is as sent).
  for (auto it = transfer.rbegin(); it != transfer.rend(); ++it) {
    if (*it == "chunked") continue;
    auto undone = Undo(*it, body);
    if (!undone) return ref;
    body = std::move(*undone);
  }
  const bool known = std::all_of(content.begin(), content.end(),
                                 [](const std::string& c) { return c == "gzip" || c == "x-gzip" || c == "deflate"; });
  if (decompress && known)
    for (auto it = content.rbegin(); it != content.rend(); ++it) {
      auto undone = Undo(*it, body);
      if (!undone) return ref;
      body = std::move(*undone);
    }
  ref.body = std::move(body);
  return ref;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t flags = data[0];
  const size_t piece = 1 + (flags >> 2) * 97;
  const bool decompress = (flags & 1) != 0, head = (flags & 2) != 0;
  std::string input(reinterpret_cast<const char*>(data + 3), size - 3);
  if (data[1] != 0) {
    const size_t line = input.find("\r\n");
    if (line != std::string::npos)
      input.insert(line + 2, "X-Filler: " + std::string(size_t{data[1]} * 1024, 'f') + "\r\n");
  }
  const Outcome read = Read(input, piece, decompress, head, input.size() + 1);
  // How the bytes arrived changes nothing.
  const size_t other = input.size() <= 4096 ? 1 : 4093;
  if (!(Read(input, other, decompress, head, input.size() + 1) == read)) std::abort();
  if (read.ok && read.body.size() <= kEnough) {
    const Reference expected = Expected(input, read.head, decompress, head);
    if (!expected.body || *expected.body != read.body) std::abort();
  }
  // A source that fails: the outcome is at most what the whole input gives, and a body that
  // ends with the connection cannot be whole without its end.
  if (data[2] != 0) {
    const size_t failAt = input.size() * data[2] / 256;
    const Outcome cut = Read(input, piece, decompress, head, failAt);
    if (cut.ok && cut.body.size() <= kEnough) {
      if (!(cut == read)) std::abort();
      if (Expected(input, cut.head, decompress, head).untilClose) std::abort();
    }
  }
  return 0;
}
