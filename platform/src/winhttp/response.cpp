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
// Tested before each further read, so a head may overshoot it by up to one receive buffer.
constexpr size_t kMaxHead = 65536;
constexpr size_t kMaxChunkLine = 4096;
constexpr size_t kInflateStep = 65536;

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Optional white space: blanks and tabs, nothing else (a CR is never white space here).
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Digits only, and a length that a signed 64-bit count holds: every reader of the head then
// takes the same number from it.
bool ParseLength(std::string_view text, uint64_t& value) {
  if (text.empty() || text.front() == '+' || text.front() == '-') return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  return ec == std::errc() && end == text.data() + text.size() && value <= 0x7FFFFFFFFFFFFFFFull;
}

// A line of the head: no CR, LF or NUL inside it (each line ends with CR LF, nothing else).
bool CleanLine(std::string_view line) { return line.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// token = 1*tchar (RFC 9110 5.6.2).
bool IsToken(std::string_view text) {
  static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || kMarks.find(c) != std::string_view::npos;
  });
}

bool Coding(const std::string& name, Inflater::Kind* kind) {
  if (name == "gzip" || name == "x-gzip") {
    *kind = Inflater::Kind::Gzip;
    return true;
  }
  if (name == "deflate") {
    *kind = Inflater::Kind::Deflate;
    return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> ListItems(std::string_view value) {
  std::vector<std::string> items;
  for (size_t at = 0; at <= value.size();) {
    const size_t comma = std::min(value.find(',', at), value.size());
    const std::string_view item = Trim(value.substr(at, comma - at));
    if (!item.empty()) items.push_back(Lower(item));
    at = comma + 1;
  }
  return items;
}

Inflater::~Inflater() {
  if (live_) inflateEnd(&zs_);
}

DWORD Inflater::Start() {
  // gzip alone for gzip (so that what follows a member must be a member); for deflate the zlib
  // wrapper, with a retry as a raw stream below.
  if (inflateInit2(&zs_, kind_ == Kind::Gzip ? 15 + 16 : 15) != Z_OK) return ERROR_NOT_ENOUGH_MEMORY;
  live_ = true;
  maybeRaw_ = kind_ == Kind::Deflate;
  return ERROR_SUCCESS;
}

DWORD Inflater::Run(std::string& out, size_t limit) {
  char buffer[16384];
  const size_t before = out.size();
  while (!in_.empty() && out.size() - before < limit) {
    if (!inStream_) {
      // A deflate body is one stream; a gzip body may hold another member, which starts afresh.
      if (ended_ && kind_ == Kind::Deflate) return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
      if (ended_ && inflateReset(&zs_) != Z_OK) return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
      inStream_ = true;
    }
    zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
    zs_.avail_in = static_cast<uInt>(std::min<size_t>(in_.size(), 1u << 30));
    zs_.next_out = reinterpret_cast<Bytef*>(buffer);
    zs_.avail_out = sizeof(buffer);
    const int rc = inflate(&zs_, Z_NO_FLUSH);
    const size_t used = reinterpret_cast<char*>(zs_.next_in) - in_.data();
    if (rc == Z_DATA_ERROR && maybeRaw_) {
      // "deflate" sent as a raw stream, as some servers do: start over from the body's first
      // byte, which zlib took while it read the header it then refused.
      inflateEnd(&zs_);
      zs_ = z_stream{};
      live_ = false;
      if (inflateInit2(&zs_, -15) != Z_OK) return ERROR_NOT_ENOUGH_MEMORY;
      live_ = true;
      maybeRaw_ = false;
      in_.insert(0, first_);
      first_.clear();
      continue;
    }
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    const size_t made = sizeof(buffer) - zs_.avail_out;
    if (maybeRaw_) {
      if (made == 0 && rc != Z_STREAM_END && first_.size() + used <= kMaxHead) {
        first_.append(in_, 0, used);
      } else {
        maybeRaw_ = false;  // the wrapper was accepted: no retry from here on
        first_.clear();
      }
    }
    out.append(buffer, made);
    in_.erase(0, used);
    if (rc == Z_STREAM_END) {
      inStream_ = false;
      ended_ = true;
    }
    if (rc == Z_BUF_ERROR || (used == 0 && made == 0)) break;
  }
  return ERROR_SUCCESS;
}

Response::Response(Source source, bool decompress, bool headRequest)
    : source_(std::move(source)), decompress_(decompress), head_(headRequest) {}

Response::~Response() = default;

DWORD Response::Fill(DWORD timeoutMs) {
  // One receive buffer per thread, kept: a read neither allocates nor clears 64 KiB.
  thread_local const std::unique_ptr<char[]> buffer(new char[kReceiveBuffer]);
  size_t got = 0;
  const DWORD code = source_(buffer.get(), kReceiveBuffer, timeoutMs, &got);
  if (code != ERROR_SUCCESS) return code;
  if (got == 0) closed_ = true;
  in_.append(buffer.get(), got);
  return ERROR_SUCCESS;
}

DWORD Response::ReadHead(DWORD timeoutMs) {
  // Interim answers count towards the same limits as the head they precede: one receive
  // time-out and one size limit for all of them, so no stream of them holds the request.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t interimBytes = 0;
  size_t searched = 0;  // in_ holds no head end before this
  for (;;) {
    const size_t end = in_.find("\r\n\r\n", searched);
    // The limit holds wherever the head's end arrived, also inside the read that passed it.
    if (interimBytes + (end == std::string::npos ? in_.size() : end + 4) > kMaxHead)
      return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    if (end != std::string::npos) {
      searched = 0;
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
    searched = in_.size() < 3 ? 0 : in_.size() - 3;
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
  // "HTTP/1.x NNN reason", a line by the same rule as the header lines.
  if (status.size() < 12 || status.substr(0, 7) != "HTTP/1." || !std::isdigit(static_cast<unsigned char>(status[7])) ||
      status[8] != ' ' || !std::isdigit(static_cast<unsigned char>(status[9])) ||
      !std::isdigit(static_cast<unsigned char>(status[10])) || !std::isdigit(static_cast<unsigned char>(status[11])) ||
      (status.size() > 12 && status[12] != ' ') || !CleanLine(status))
    return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
  const int code = (status[9] - '0') * 100 + (status[10] - '0') * 10 + (status[11] - '0');
  if (code < 100) return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
  *interim = code >= 100 && code < 200 && code != 101;

  contentLength_.reset();
  bool transferEncoding = false;
  std::vector<std::string> transferCodings, contentCodings;
  for (size_t at = lineEnd; at < head.size();) {
    at += 2;
    const size_t next = std::min(head.find("\r\n", at), head.size());
    const std::string_view line = head.substr(at, next - at);
    at = next;
    if (line.empty() || !CleanLine(line)) return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    // A field name is a token: no white space before its colon (a smuggling vector, refused by
    // HTTP/1.1), no control character that another reader might trim away.
    if (!IsToken(line.substr(0, colon))) return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    const std::string name = Lower(line.substr(0, colon));
    const std::string_view value = Trim(line.substr(colon + 1));
    if (name == "content-length") {
      uint64_t length = 0;
      if (!ParseLength(value, length) || (contentLength_ && *contentLength_ != length))
        return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
      contentLength_ = length;
    } else if (name == "transfer-encoding") {
      // Several fields make one list, in order.
      transferEncoding = true;
      for (auto& item : ListItems(value)) transferCodings.push_back(std::move(item));
    } else if (name == "content-encoding") {
      for (auto& item : ListItems(value)) contentCodings.push_back(std::move(item));
    }
  }
  if (*interim) return ERROR_SUCCESS;
  raw_.assign(head.data(), head.size());
  raw_ += "\r\n\r\n";

  // Transfer codings: chunked at most once and only last; every other one must be one that is
  // undone here, so that no coded byte is handed over as the body. A length beside them would
  // give two readings of where the body ends.
  bool chunked = false;
  std::vector<Inflater::Kind> transfer;
  for (size_t i = 0; i < transferCodings.size(); ++i) {
    Inflater::Kind kind;
    if (transferCodings[i] == "chunked" && i + 1 == transferCodings.size())
      chunked = true;
    else if (Coding(transferCodings[i], &kind))
      transfer.push_back(kind);
    else
      return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
  }
  if (transferEncoding && (transferCodings.empty() || contentLength_)) return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;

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
  if (ended_) return ERROR_SUCCESS;
  // Codings are undone in the reverse order of their listing, transfer codings first.
  std::vector<Inflater::Kind> kinds(transfer.rbegin(), transfer.rend());
  if (decompress_) {
    // Content codings are undone only when every one of them can be; otherwise the body is
    // handed over as sent, with the header that says how it is coded.
    std::vector<Inflater::Kind> content;
    for (const std::string& name : contentCodings) {
      Inflater::Kind kind;
      if (!Coding(name, &kind)) {
        content.clear();
        break;
      }
      content.push_back(kind);
    }
    kinds.insert(kinds.end(), content.rbegin(), content.rend());
  }
  for (const Inflater::Kind kind : kinds) {
    decoders_.push_back(std::make_unique<Inflater>(kind));
    if (DWORD failure = decoders_.back()->Start()) return failure;
  }
  return ERROR_SUCCESS;
}

DWORD Response::Emit(const char* data, size_t size) {
  if (decoders_.empty()) {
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
  decoders_.front()->Pending().append(data, size);
  return ERROR_SUCCESS;
}

DWORD Response::Decode() {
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
  bool progress = false;
  return Inflate(&progress);
}

DWORD Response::Inflate(bool* progress) {
  // Innermost first, so that decoded bytes move on before more are decoded in front of them;
  // a decoder waits while the next one still holds a step's worth.
  for (size_t i = decoders_.size(); i-- > 0;) {
    std::string& pending = decoders_[i]->Pending();
    if (pending.empty()) continue;
    std::string& target = i + 1 < decoders_.size() ? decoders_[i + 1]->Pending() : out_;
    if (i + 1 < decoders_.size() && target.size() >= kInflateStep) continue;
    const size_t had = pending.size(), made = target.size();
    if (DWORD code = decoders_[i]->Run(target, kInflateStep)) return code;
    if (pending.size() != had || target.size() != made) *progress = true;
  }
  return ERROR_SUCCESS;
}

DWORD Response::Available(DWORD timeoutMs, size_t* count) {
  for (;;) {
    if (outAt_ < out_.size()) {
      *count = out_.size() - outAt_;
      return ERROR_SUCCESS;
    }
    out_.clear();
    outAt_ = 0;
    bool progress = false;
    if (DWORD code = Inflate(&progress)) return code;
    if (progress) continue;
    if (ended_ || (closed_ && in_.empty())) {
      if (!ended_ && framing_ != Framing::UntilClose) return ERROR_WINHTTP_CONNECTION_ERROR;  // cut short
      // A coded body is whole only when each of its streams is: framing that ends first cut it.
      for (const auto& decoder : decoders_)
        if (!decoder->Whole()) return ERROR_WINHTTP_CONNECTION_ERROR;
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

// Copies what is ready and never waits: asked for 10 with 4 ready, it returns 4, and with none
// ready 0.
size_t Response::Take(char* out, size_t size) {
  const size_t n = std::min(size, out_.size() - outAt_);
  std::memcpy(out, out_.data() + outAt_, n);
  outAt_ += n;
  return n;
}

}  // namespace win32::winhttp
