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
#include <string>

namespace win32::winhttp {

// Where the bytes come from: waits for some (at most capacity); *got = 0 at the end. Win32 code.
using Source = std::function<DWORD(char* buffer, size_t capacity, DWORD timeoutMs, size_t* got)>;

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
  DWORD Decode();               // moves what can be moved from in_ to out_
  DWORD Emit(const char* data, size_t size);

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
  bool inflating_ = false;
  // "deflate" may come without its zlib wrapper: until zlib has produced output the first bytes
  // are kept, for one retry as a raw stream.
  bool maybeRaw_ = false;
  bool streamEnded_ = false;  // zlib reached the end of the compressed stream
  std::string zfirst_;        // the compressed bytes inflated while nothing came out yet
  z_stream zs_{};
  std::string zin_;  // compressed bytes not yet inflated
  size_t trailerBytes_ = 0;
  DWORD Inflate();
};

}  // namespace win32::winhttp
