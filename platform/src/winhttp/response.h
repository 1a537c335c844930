// The response of one exchange, read from its connection: the status line and headers, then the
// body as the framing says (Content-Length, chunked, or up to the end of the connection),
// inflated when it is gzip or deflate and decompression is on. Reading is bounded: at most one
// receive buffer of raw bytes and one inflate step of body are held at a time.
#pragma once

#include <win32/base.h>

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace win32::winhttp {

// Where the bytes come from: waits for some (at most capacity); *got = 0 at the end. Win32 code.
using Source = std::function<DWORD(char* buffer, size_t capacity, DWORD timeoutMs, size_t* got)>;

// One zlib decoding of a coded body (gzip: every member, one after the other; deflate: one
// stream, with or without its zlib wrapper). Bytes after the last stream that do not begin
// another member are refused.
class Inflater {
 public:
  enum class Kind { Gzip, Deflate };
  explicit Inflater(Kind kind) : kind_(kind) {}
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  DWORD Start();
  // Coded bytes not yet decoded.
  std::string& Pending() { return in_; }
  // Decodes pending bytes, appending at most about `limit` bytes to out. Win32 code.
  DWORD Run(std::string& out, size_t limit);
  // Nothing is pending and no stream was left open: the coded body may end here.
  bool Whole() const { return in_.empty() && !inStream_; }

 private:
  const Kind kind_;
  z_stream zs_{};
  bool live_ = false;
  bool inStream_ = false;  // bytes of a stream were taken since the last stream ended
  bool ended_ = false;     // a stream has ended
  // "deflate" may come without its zlib wrapper: until zlib has produced output the first bytes
  // are kept, for one retry as a raw stream.
  bool maybeRaw_ = false;
  std::string first_;
  std::string in_;
};

class Response {
 public:
  Response(Source source, bool decompress, bool headRequest);
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  // Reads the status line and headers (skipping interim 1xx answers). Win32 code.
  DWORD ReadHead(DWORD timeoutMs);
  // "HTTP/1.1 200 OK\r\n" ... "\r\n\r\n", with CR LF line ends.
  const std::string& RawHeaders() const { return raw_; }
  // The Content-Length header's value; empty when absent.
  const std::optional<uint64_t>& ContentLength() const { return contentLength_; }

  // Body bytes ready to be taken, reading when there are none; 0 once the body has ended.
  DWORD Available(DWORD timeoutMs, size_t* count);
  size_t Take(char* out, size_t size);

 private:
  enum class Framing { None, Length, Chunked, UntilClose };
  DWORD Fill(DWORD timeoutMs);  // reads once from the connection
  DWORD ParseHead(size_t end, bool* interim);
  DWORD Decode();               // moves what the framing gives from in_ on
  DWORD Emit(const char* data, size_t size);
  DWORD Inflate(bool* progress);  // moves what can be decoded through the decoders

  Source source_;
  const bool decompress_;
  const bool head_;
  std::string in_;   // raw bytes not yet decoded
  std::string out_;  // body bytes not yet taken
  size_t outAt_ = 0;
  std::string raw_;
  std::optional<uint64_t> contentLength_;
  Framing framing_ = Framing::None;
  uint64_t left_ = 0;  // of the Content-Length or of the current chunk
  enum class ChunkState { Size, Data, DataEnd, Trailer, Done } chunk_ = ChunkState::Size;
  bool closed_ = false;
  bool ended_ = false;
  // The codings to undo, outermost first: transfer codings (always), then content codings
  // (when decompression is on).
  std::vector<std::unique_ptr<Inflater>> decoders_;
  size_t trailerBytes_ = 0;
};

// The items of a comma-separated header list, lower-cased, blanks around them removed and
// empty items dropped.
std::vector<std::string> ListItems(std::string_view value);

}  // namespace win32::winhttp
