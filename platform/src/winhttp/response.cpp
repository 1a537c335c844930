#include "winhttp/response.h"

#include <win32/winhttp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string_view>

namespace win32::winhttp {

namespace {

constexpr size_t kReceiveBuffer = 65536;
constexpr size_t kMaxHead = 65536;
constexpr size_t kMaxChunkLine = 4096;
constexpr size_t kInflateStep = 65536;

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

bool ParseDecimal(std::string_view text, uint64_t& value) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

Response::Response(Source source, bool decompress, bool headRequest)
    : source_(std::move(source)), decompress_(decompress), head_(headRequest) {}

Response::~Response() {
  if (inflating_) inflateEnd(&zs_);
}

DWORD Response::Fill(DWORD timeoutMs) {
  const size_t had = in_.size();
  in_.resize(had + kReceiveBuffer);
  size_t got = 0;
  const DWORD code = source_(in_.data() + had, kReceiveBuffer, timeoutMs, &got);
  in_.resize(had + got);
  if (code != ERROR_SUCCESS) return code;
  if (got == 0) closed_ = true;
  return ERROR_SUCCESS;
}

DWORD Response::ReadHead(DWORD timeoutMs) {
  // Interim answers count towards the same limits as the head they precede: one receive
  // time-out and one size limit for all of them, so no stream of them holds the request.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t interimBytes = 0;
  for (;;) {
    const size_t end = in_.find("\r\n\r\n");
    if (end != std::string::npos) {
      bool interim = false;
      if (DWORD code = ParseHead(end, &interim)) return code;
      in_.erase(0, end + 4);
      if (interim) {
        interimBytes += end + 4;
        if (interimBytes > kMaxHead) return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
        continue;
      }
      return Decode();
    }
    if (interimBytes + in_.size() > kMaxHead) return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    if (closed_) return in_.empty() ? ERROR_WINHTTP_CONNECTION_ERROR : ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (timeoutMs != 0 && left.count() <= 0) return ERROR_WINHTTP_TIMEOUT;
    if (DWORD code = Fill(timeoutMs == 0 ? 0 : static_cast<DWORD>(std::max<int64_t>(left.count(), 1)))) return code;
  }
}

DWORD Response::ParseHead(size_t end, bool* interim) {
  const std::string_view head(in_.data(), end);
  const size_t lineEnd = std::min(head.find("\r\n"), head.size());
  const std::string_view status = head.substr(0, lineEnd);
  // "HTTP/1.x NNN reason"
  if (status.size() < 12 || status.substr(0, 7) != "HTTP/1." || !std::isdigit(static_cast<unsigned char>(status[7])) ||
      status[8] != ' ' || !std::isdigit(static_cast<unsigned char>(status[9])) ||
      !std::isdigit(static_cast<unsigned char>(status[10])) || !std::isdigit(static_cast<unsigned char>(status[11])) ||
      (status.size() > 12 && status[12] != ' '))
    return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
  const int code = (status[9] - '0') * 100 + (status[10] - '0') * 10 + (status[11] - '0');
  if (code < 100) return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
  *interim = code >= 100 && code < 200 && code != 101;
  if (*interim) return ERROR_SUCCESS;

  contentLength_.reset();
  bool chunked = false;
  bool transferEncoding = false;
  std::string encoding;
  for (size_t at = lineEnd; at < head.size();) {
    at += 2;
    const size_t next = std::min(head.find("\r\n", at), head.size());
    const std::string_view line = head.substr(at, next - at);
    at = next;
    if (line.empty()) continue;
    if (line.find_first_of("\r\n") != std::string_view::npos || line.find('\0') != std::string_view::npos)
      return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    // No white space between a field name and its colon (a smuggling vector, refused by HTTP/1.1).
    if (line.substr(0, colon).find_first_of(" \t") != std::string_view::npos) return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    const std::string name = Lower(line.substr(0, colon));
    const std::string_view value = Trim(line.substr(colon + 1));
    if (name == "content-length") {
      uint64_t length = 0;
      if (!ParseDecimal(value, length) || (contentLength_ && *contentLength_ != length))
        return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
      contentLength_ = length;
    } else if (name == "transfer-encoding") {
      // One such header, chunked only when its last coding is exactly that.
      if (transferEncoding) return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
      transferEncoding = true;
      const std::string codings = Lower(value);
      const size_t comma = codings.rfind(',');
      chunked = Trim(std::string_view(codings).substr(comma == std::string::npos ? 0 : comma + 1)) == "chunked";
    } else if (name == "content-encoding") {
      encoding = Lower(value);
    }
  }
  raw_.assign(head.data(), head.size());
  raw_ += "\r\n\r\n";

  if (head_ || code == 204 || code == 304) {
    framing_ = Framing::None;
    ended_ = true;
  } else if (chunked) {
    framing_ = Framing::Chunked;
  } else if (transferEncoding) {
    framing_ = Framing::UntilClose;  // a coding other than chunked last: the body ends with the connection
  } else if (contentLength_) {
    framing_ = Framing::Length;
    left_ = *contentLength_;
    ended_ = left_ == 0;
  } else {
    framing_ = Framing::UntilClose;
  }
  if (decompress_ && !ended_ && (encoding == "gzip" || encoding == "x-gzip" || encoding == "deflate")) {
    // 15 + 32: zlib or gzip by their headers; a raw deflate stream is retried below.
    if (inflateInit2(&zs_, 15 + 32) != Z_OK) return ERROR_NOT_ENOUGH_MEMORY;
    inflating_ = true;
    maybeRaw_ = encoding == "deflate";
  }
  return ERROR_SUCCESS;
}

DWORD Response::Emit(const char* data, size_t size) {
  if (!inflating_) {
    // The whole of what arrived, with nothing waiting: handed over without a copy.
    if (outAt_ == out_.size() && data == in_.data() && size == in_.size()) {
      out_.swap(in_);
      outAt_ = 0;
      in_.clear();
      return ERROR_SUCCESS;
    }
    out_.append(data, size);
    return ERROR_SUCCESS;
  }
  if (!streamEnded_) zin_.append(data, size);  // bytes after the compressed stream are not body
  return ERROR_SUCCESS;
}

DWORD Response::Decode() {
  if (outAt_ == out_.size()) {
    out_.clear();
    outAt_ = 0;
  }
  switch (framing_) {
    case Framing::None:
      break;
    case Framing::Length: {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, in_.size()));
      if (DWORD code = Emit(in_.data(), n)) return code;
      in_.erase(0, n);
      left_ -= n;
      if (left_ == 0) ended_ = true;
      break;
    }
    case Framing::UntilClose:
      if (DWORD code = Emit(in_.data(), in_.size())) return code;
      in_.clear();
      break;
    case Framing::Chunked:
      for (bool progress = true; progress && chunk_ != ChunkState::Done;) {
        progress = false;
        if (chunk_ == ChunkState::Size || chunk_ == ChunkState::DataEnd || chunk_ == ChunkState::Trailer) {
          const size_t lineEnd = in_.find("\r\n");
          if (lineEnd == std::string::npos) {
            if (in_.size() > kMaxChunkLine) return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
            break;
          }
          const std::string_view line(in_.data(), lineEnd);
          if (chunk_ == ChunkState::DataEnd) {
            if (!line.empty()) return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
            chunk_ = ChunkState::Size;
          } else if (chunk_ == ChunkState::Trailer) {
            trailerBytes_ += lineEnd + 2;
            if (trailerBytes_ > kMaxHead) return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
            if (line.empty()) chunk_ = ChunkState::Done;
          } else {
            const std::string_view size = Trim(line.substr(0, std::min(line.find(';'), line.size())));
            uint64_t value = 0;
            const auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), value, 16);
            if (size.empty() || ec != std::errc() || end != size.data() + size.size())
              return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
            left_ = value;
            chunk_ = value == 0 ? ChunkState::Trailer : ChunkState::Data;
          }
          in_.erase(0, lineEnd + 2);
          progress = true;
        } else if (chunk_ == ChunkState::Data && !in_.empty()) {
          const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, in_.size()));
          if (DWORD code = Emit(in_.data(), n)) return code;
          in_.erase(0, n);
          left_ -= n;
          if (left_ == 0) chunk_ = ChunkState::DataEnd;
          progress = true;
        }
      }
      if (chunk_ == ChunkState::Done) ended_ = true;
      break;
  }
  if (inflating_ && !zin_.empty()) return Inflate();
  return ERROR_SUCCESS;
}

DWORD Response::Inflate() {
  char buffer[16384];
  const size_t before = out_.size();
  while (!zin_.empty() && !streamEnded_ && out_.size() - before < kInflateStep) {
    zs_.next_in = reinterpret_cast<Bytef*>(zin_.data());
    zs_.avail_in = static_cast<uInt>(std::min<size_t>(zin_.size(), 1u << 30));
    zs_.next_out = reinterpret_cast<Bytef*>(buffer);
    zs_.avail_out = sizeof(buffer);
    const int rc = inflate(&zs_, Z_NO_FLUSH);
    const size_t used = reinterpret_cast<char*>(zs_.next_in) - zin_.data();
    if (rc == Z_DATA_ERROR && maybeRaw_) {
      // "deflate" sent as a raw stream, as some servers do: start over from the body's first
      // byte, which zlib took while it read the header it then refused.
      inflateEnd(&zs_);
      zs_ = z_stream{};
      if (inflateInit2(&zs_, -15) != Z_OK) return ERROR_NOT_ENOUGH_MEMORY;
      maybeRaw_ = false;
      zin_.insert(0, zfirst_);
      zfirst_.clear();
      continue;
    }
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    const size_t made = sizeof(buffer) - zs_.avail_out;
    if (maybeRaw_) {
      if (made == 0 && zfirst_.size() + used <= kMaxHead) {
        zfirst_.append(zin_, 0, used);
      } else {
        maybeRaw_ = false;  // the wrapper was accepted: no retry from here on
        zfirst_.clear();
      }
    }
    out_.append(buffer, made);
    zin_.erase(0, used);
    if (rc == Z_STREAM_END) {
      streamEnded_ = true;
      zin_.clear();  // bytes after the stream are not body
    }
    if (rc == Z_BUF_ERROR || (used == 0 && made == 0)) break;
  }
  return ERROR_SUCCESS;
}

DWORD Response::Available(DWORD timeoutMs, size_t* count) {
  for (;;) {
    if (outAt_ < out_.size()) {
      *count = out_.size() - outAt_;
      return ERROR_SUCCESS;
    }
    if (inflating_ && !zin_.empty()) {
      const size_t pending = zin_.size();
      if (DWORD code = Decode()) return code;
      if (outAt_ < out_.size() || zin_.size() != pending) continue;
    }
    if (ended_ || (closed_ && in_.empty())) {
      if (!ended_ && framing_ != Framing::UntilClose) return ERROR_WINHTTP_CONNECTION_ERROR;  // cut short
      // A compressed body is whole only when its stream is: framing that ends first cut it.
      if (inflating_ && !streamEnded_) return ERROR_WINHTTP_CONNECTION_ERROR;
      *count = 0;
      return ERROR_SUCCESS;
    }
    if (in_.empty() || framing_ == Framing::Chunked) {
      const size_t before = in_.size();
      if (DWORD code = Fill(timeoutMs)) return code;
      if (in_.size() == before && !closed_) continue;
    }
    if (DWORD code = Decode()) return code;
    if (closed_ && framing_ == Framing::Chunked && outAt_ == out_.size() && !ended_)
      return ERROR_WINHTTP_CONNECTION_ERROR;
  }
}

size_t Response::Take(char* out, size_t size) {
  const size_t n = std::min(size, out_.size() - outAt_);
  std::memcpy(out, out_.data() + outAt_, n);
  outAt_ += n;
  return n;
}

}  // namespace win32::winhttp
