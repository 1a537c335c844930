/*
 * Runs one HTTP exchange, or one step of a server-sent event stream, and turns every standard
 * exception thrown on the way into a Response. The SetOption overloads fill a Session, then Get,
 * Post or Download leads to Perform, which picks where the body goes and lets Transfer send and
 * receive. Without a data callback the body ends in Response::text. With one it waits in a
 * SpilledBody, which has to be taken from the session and passed to Deliver. Streams keep their
 * exchange in `request` between calls of ReadSse, under two mutexes, so that another thread can
 * end them.
 */
#include "rest/session.h"

#include <mvkfl/string/string.h>
#include <mvkfl/util/detail/file_open.h>

#include <win32/shlwapi.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <sstream>
#include <stdexcept>

#include "rest/types/multipart.h"
#include "rest/types/status_text.h"

namespace mvkfl::rest::detail {

namespace {

constexpr size_t kPieceSize = 16384;
// Failed compares an exception's text with this one to tell an oversized body from other errors,
// so the two texts have to stay identical.
constexpr char kTooLarge[] = "Response exceeds maximum size";
// Returned in Response::error while a stream is still open; it asks for another step and is not a
// failure.
constexpr char kPending[] = "SSE request still processing.";
constexpr char kQuiet[] = "Warning, SSE data not received within specified timeframe.";

// Nanoseconds of the steady clock, so a change of the system time cannot shorten or stretch the
// heartbeat check in ReadSse. Only differences between two values mean anything.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The text cut at its first occurrence of the separator into exactly two pieces, or nothing.
bool CutOnce(const std::string& text, char separator, std::string& first, std::string& second) {
  const size_t at = text.find(separator);
  if (at == std::string::npos) return false;
  first = text.substr(0, at);
  second = text.substr(at + 1);
  return true;
}

// Collects a body into a string that can be moved out whole, without the copy that a string
// stream makes when asked for its text.
class StringSink : public std::streambuf {
 public:
  std::string data;

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    data.append(s, static_cast<size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) data.push_back(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
    // Only the write position is asked for: the body's size.
    if (off == 0 && dir == std::ios_base::cur && (which & std::ios_base::out)) return pos_type(data.size());
    return pos_type(off_type(-1));
  }
};

// Writes a body into its spill file; a failed write fails the stream, and so the exchange.
class SpillSink : public std::streambuf {
 public:
  explicit SpillSink(SpilledBody& body) : body_(body) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // Fewer characters taken than offered makes the ostream set its bad bit, which Perform tests
    // after the transfer.
    if (!body_.Write(s, static_cast<size_t>(n))) return 0;
    written_ += static_cast<uint64_t>(n);
    return n;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char one = traits_type::to_char_type(c);
    return xsputn(&one, 1) == 1 ? c : traits_type::eof();
  }
  // Answered from the counter, so asking for the size never moves the file's own offset.
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
    if (off == 0 && dir == std::ios_base::cur && (which & std::ios_base::out)) return pos_type(written_);
    return pos_type(off_type(-1));
  }

 private:
  SpilledBody& body_;
  uint64_t written_ = 0;
};

}  // namespace

// The constructor is private, so make_unique could not reach it.
std::unique_ptr<Session> Session::Make(const std::string& userAgent) {
  std::unique_ptr<Session> session(new Session());
  session->userAgent = UserAgent(userAgent);
  return session;
}

Session::~Session() { ReleaseRequest(); }

void SetOption(Session& s, const Url& option) { s.url = option; }
void SetOption(Session& s, const Bearer& option) { s.headers["Authorization"] = "Bearer " + option.value; }
// Also sets the content type, so a ContentType option has to be applied after the body to take
// effect.
void SetOption(Session& s, const Body& option) {
  s.body = option;
  s.headers["Content-Type"] = "text/plain";
}
void SetOption(Session& s, const ContentType& option) { s.headers["Content-Type"] = option.value; }
// Insert leaves a name that is already present alone: headers set by earlier options win over the
// ones in this map.
void SetOption(Session& s, const HeaderMap& option) {
  for (const auto& entry : option) s.headers.insert(entry);
}
void SetOption(Session& s, const Multipart& option) {
  s.parts = option.parts;
  s.headers["Content-Type"] = MultipartContentType;
  for (const auto& part : s.parts)
    if (part.content.index() == 0) {
      s.headers["Transfer-Encoding"] = "chunked";
      break;
    }
}
void SetOption(Session& s, const Parameters& option) { s.parameters = option.parameters; }
void SetOption(Session& s, const RequestType& option) { s.requestType = option.value; }
// Zero or a negative number keeps the interval already set, 600 seconds by default.
void SetOption(Session& s, const HeartbeatInterval& option) {
  if (option.seconds > 0) s.heartbeatSeconds = option.seconds;
}
void SetOption(Session& s, const ConnectTimeout& option) { s.connectTimeout = option.seconds; }
void SetOption(Session& s, const RequestTimeout& option) { s.requestTimeout = option.seconds; }
void SetOption(Session& s, const MaxDownloadBytes& option) { s.maxDownloadBytes = option.bytes; }
void SetOption(Session& s, const std::function<bool(const std::string&)>& option) { s.dataCallback = option; }
void SetOption(Session& s, const ProxyAddress& option) { s.proxy = option; }

std::string Escape(const std::string& text) {
  std::string escaped(260, '\0');
  // The first call tries a 260 byte buffer. If that is too small, the call answers E_POINTER and
  // puts the needed size, terminator included, in `size`, so the second call fits.
  DWORD size = static_cast<DWORD>(escaped.size());
  // The whole text, however long its escaped form: a cut value would send another value.
  if (UrlEscapeA(text.c_str(), escaped.data(), &size, URL_ESCAPE_SEGMENT_ONLY) == E_POINTER) {
    escaped.assign(size, '\0');
    UrlEscapeA(text.c_str(), escaped.data(), &size, URL_ESCAPE_SEGMENT_ONLY);
  }
  escaped.resize(escaped.find('\0'));
  // A segment may hold the query's own delimiters; in a query they would start another
  // parameter, so they are escaped too.
  std::string out;
  out.reserve(escaped.size());
  for (char c : escaped) {
    // For example "a&b=c" becomes "a%26b%3Dc": '&' is 0x26, so its high four bits give '2' and its
    // low four give '6'.
    if (c == '&' || c == '=' || c == '+' || c == ';') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[static_cast<unsigned char>(c) & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// A pair without a name is dropped and a pair without a value is written as its name alone: (a,1),
// ("",x), (b,"") gives "a=1&b".
std::string BuildQuery(const std::vector<std::pair<std::string, std::string>>& parameters) {
  std::string query;
  for (const auto& [name, value] : parameters) {
    if (name.empty()) continue;
    if (!query.empty()) query += "&";
    query += Escape(name);
    if (!value.empty()) query += "=" + Escape(value);
  }
  return query;
}

// "HTTP/1.1 404 Not Found" is cut into "HTTP/1.1" and "404 Not Found", then into "404" and "Not
// Found". A line with fewer than two blanks throws.
StatusLine ParseStatusLine(const std::string& line) {
  std::string version, rest, code, reason;
  // Exactly two pieces each time: a further blank belongs to the second piece.
  if (!CutOnce(line, ' ', version, rest) || !CutOnce(rest, ' ', code, reason))
    throw std::runtime_error("Malformed status in response received: '" + line + "'");
  StatusLine status;
  status.line = line;
  try {
    status.code = std::stoi(code);
  } catch (const std::exception& e) {
    throw std::runtime_error("Invalid status code in response received: '" + line + "' Error: " + e.what());
  }
  // The reason comes from the local table for the code; the server's own words remain only in
  // `line`.
  status.reason = GetStatusText(status.code);
  return status;
}

void SetSizeExceeded(Response& response) {
  response.systemErrorMessage = kTooLarge;
  response.text.clear();
  response.statusCode = 413;
  response.reason = GetStatusText(413);
  // An error code already present is kept. It must not stay 0, because a nonzero code is what
  // marks the response as failed for Perform and Deliver.
  if (response.systemErrorCode == 0) response.systemErrorCode = 1;
}

Response MakeResponse(const WinHttpResult& result) {
  Response response;
  // No headers means no answer to parse, so the default Response is returned instead of a
  // malformed status error.
  if (result.rawHeaders.empty()) return response;
  std::istringstream lines(result.rawHeaders);
  std::string line;
  std::getline(lines, line);
  const StatusLine status = ParseStatusLine(line);
  std::map<std::string, std::string> headers;
  while (std::getline(lines, line)) {
    std::string name, value;
    // The blank line that ends the headers has no colon and is skipped here. Only the first colon
    // cuts, so "Host: a:80" keeps "a:80" as its value.
    if (!CutOnce(line, ':', name, value)) continue;
    string::Trim(name);
    string::Trim(value);
    if (name.empty() || value.empty()) continue;
    headers[name] = value;
  }
  response.statusLine = status.line;
  response.statusCode = status.code;
  response.reason = status.reason;
  const auto length = headers.find("Content-Length");
  // The announced length goes first; the bytes counted while receiving serve when the header is
  // absent, as in a chunked answer.
  response.downloadedBytes =
      length != headers.end() ? std::stol(length->second) : static_cast<int64_t>(result.bytes);
  response.elapsed = result.elapsed;
  response.tlsProtocol = result.tlsProtocol;
  response.cipherSuite = result.cipherSuite;
  return response;
}

Url Session::GetFullUrl() const {
  const std::string query = BuildQuery(parameters);
  if (query.empty()) return url;
  return Url(url.url + "?" + query);
}

std::unique_ptr<WinHttpRequest> Session::NewRequest(const Url& full, int32_t method) const {
  auto exchange = std::make_unique<WinHttpRequest>(full, method, userAgent.value, proxy);
  exchange->SetConnectTimeout(connectTimeout);
  exchange->SetRequestTimeout(requestTimeout);
  exchange->SetMaxDownloadBytes(maxDownloadBytes);
  exchange->AddHeaders(headers);
  return exchange;
}

// Status code 0 stands for "no usable answer", and callers test for it. The URL here is the one
// without the query, while Transfer and Complete report the full one.
Response Session::Failed(const std::exception& e) const {
  Response response;
  response.url = url.url;
  if (std::string(e.what()) == kTooLarge) {
    SetSizeExceeded(response);
  } else {
    response.statusCode = 0;
    response.reason = GetStatusText(0);
    response.systemErrorCode = 1;
    response.systemErrorMessage = e.what();
  }
  return response;
}

// Sends the parts, then the body, and receives into `out`. Standard exceptions from any step come
// back as a failed Response, so Perform needs no handler around it.
Response Session::Transfer(int32_t method, std::ostream& out, std::string* direct) {
  try {
    const Url full = GetFullUrl();
    auto exchange = NewRequest(full, method);
    Multipart multipart;
    multipart.parts = parts;
    // The total is worked out before Send, which announces it ahead of the first byte; parts and
    // body written below have to add up to it.
    const uint64_t announced = body.value.size() + GetMultipartLength(multipart);
    exchange->Send(static_cast<uint32_t>(announced));
    MultipartReader reader(parts);
    for (std::string piece = reader.Read(kPieceSize); !piece.empty(); piece = reader.Read(kPieceSize))
      exchange->Write(piece);
    // A body of 40000 bytes goes out as 16384, 16384 and 7232 bytes; an empty body writes nothing.
    for (size_t at = 0; at < body.value.size(); at += kPieceSize) exchange->Write(body.value.substr(at, kPieceSize));
    const WinHttpResult result = exchange->Receive(out, direct);
    Response response = MakeResponse(result);
    response.url = full.url;
    response.uploadedBytes = announced;
    return response;
  } catch (const std::exception& e) {
    return Failed(e);
  }
}

Response Session::Perform(int32_t method) {
  // A body kept by an earlier exchange and not taken since is dropped, so TakeBody can never
  // return one from an older attempt.
  spilled.reset();
  if (!dataCallback) {
    StringSink sink;
    std::ostream out(&sink);
    Response response = Transfer(method, out, &sink.data);
    // A transfer that broke off leaves the text empty; its partial body is discarded with the
    // sink.
    if (response.systemErrorCode == 0 && response.systemErrorMessage.empty()) response.text = std::move(sink.data);
    return response;
  }
  // For the callback the body goes to a file of its own: no download is held in memory, and the
  // callback sees only the attempt whose result is returned (Deliver).
  std::unique_ptr<SpilledBody> body;
  try {
    body = std::make_unique<SpilledBody>(maxDownloadBytes);
  } catch (const std::exception& e) {
    return Failed(e);
  }
  SpillSink sink(*body);
  std::ostream out(&sink);
  Response response = Transfer(method, out);
  if (response.systemErrorCode == 0 && response.systemErrorMessage.empty()) {
    // A failed file write may show only in the stream's state and not in the response, so it is
    // checked before the body is kept. On the other paths the body and its file go away on return.
    if (out.good()) {
      spilled = std::move(body);
    } else {
      response = Failed(std::runtime_error("Could not keep the response body: the temporary file could not be written: " +
                                           body->Problem()));
    }
  }
  return response;
}

// If the callback refuses the second of three pieces, the second and third end up in
// response.text. A body that could not be read back replaces the whole response with a failure,
// although the callback may already have had some pieces.
void Session::Deliver(std::unique_ptr<SpilledBody> body, Response& response) const {
  if (!body || !dataCallback || response.systemErrorCode != 0 || !response.systemErrorMessage.empty()) return;
  std::string refused;
  if (!body->Deliver(dataCallback, refused)) {
    response = Failed(std::runtime_error("Could not read back the response body from its temporary file"));
    return;
  }
  response.text = std::move(refused);
}

namespace {
// One per thread, so exchanges on other threads do not see this target. Each BodyBeside remembers
// the one before it and puts it back, so nested ones must end in reverse order on the thread that
// made them.
thread_local BodyBeside* currentBeside = nullptr;
// Where no file takes a body, this much of it is kept in memory when no size limit is set.
constexpr uint64_t kMemoryWithoutLimit = 64ull << 20;
}  // namespace

BodyBeside::BodyBeside(const std::string& target, mode_t mode)
    : target_(target), mode_(mode), previous_(currentBeside) {
  // Made before any request is sent, so a target that cannot be written is found without a
  // download.
  first_ = std::make_unique<mvkfl::util::detail::Publication>(target_, mvkfl::util::detail::PublishOptions{mode_});
  currentBeside = this;
}

BodyBeside::~BodyBeside() { currentBeside = previous_; }

// Ask this before the first exchange: NewFile moves the first file out, and from then on the
// answer is false.
BodyBeside::operator bool() const { return first_ && *first_; }

BodyBeside* BodyBeside::Current() { return currentBeside; }

// The first attempt uses the file made by the constructor; each later attempt gets a fresh one, so
// nothing of a failed body is left in it.
std::unique_ptr<mvkfl::util::detail::Publication> BodyBeside::NewFile() {
  if (first_) return std::move(first_);
  return std::make_unique<mvkfl::util::detail::Publication>(target_, mvkfl::util::detail::PublishOptions{mode_});
}

void BodyBeside::Delivered(std::unique_ptr<mvkfl::util::detail::Publication> file) { delivered_ = std::move(file); }

std::unique_ptr<mvkfl::util::detail::Publication> BodyBeside::Take() { return std::move(delivered_); }

SpilledBody::SpilledBody(uint64_t limit) : limit_(limit != 0 ? limit : kMemoryWithoutLimit) {
  if (BodyBeside* beside = BodyBeside::Current()) {
    // On disk once: in the folder of the file it becomes.
    beside_ = beside->NewFile();
    if (!*beside_) throw std::runtime_error("Could not make a file for the response body: " + beside_->Problem());
    // The descriptor belongs to the Publication. `owned_` stays false, so the destructor does not
    // close it a second time.
    fd_ = beside_->Descriptor();
    return;
  }
  const char* set = std::getenv("TMPDIR");
  // An unset or empty TMPDIR gives a null entry, which the loop skips, leaving /tmp.
  for (const char* folder : {set != nullptr && *set != '\0' ? set : nullptr, "/tmp"}) {
    if (folder == nullptr) continue;
    fd_ = ::open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      // File systems without unnamed files: a named one, removed at once.
      std::string name = std::string(folder) + "/.mvk-body-XXXXXX";
      // The call writes the chosen name over the X's in `name`, so the unlink removes the right
      // file. The open descriptor keeps the data reachable until it is closed.
      fd_ = ::mkostemp(name.data(), O_CLOEXEC);
      if (fd_ >= 0) ::unlink(name.c_str());
    }
    if (fd_ >= 0) {
      owned_ = true;
      return;
    }
    problem_ = std::string("no temporary file in '") + folder + "': " + std::strerror(errno);
  }
  // No folder takes it: the body is kept in memory, up to the response size limit.
}

SpilledBody::~SpilledBody() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

// Bytes go to the file until it is full, then to memory, never back to the file. Deliver relies on
// this when it reads the file first and the memory second.
bool SpilledBody::Write(const char* data, size_t size) {
  if (fd_ >= 0 && !inMemory_) {
    if (util::detail::WriteAll(fd_, data, size)) {
      size_ += size;
      return true;
    }
    // Saved at once, since the calls below may change errno.
    const int error = errno;
    problem_ = std::strerror(error);
    // A full temporary folder: what it holds stays, the rest is kept in memory. A body beside its
    // target has no second place.
    if (beside_ || (error != ENOSPC && error != EDQUOT && error != EFBIG)) return false;
    // A failed write may have left part of its data. With 1000 bytes stored and 200 of the next
    // 500 written, the file is cut back to 1000 and all 500 go to memory, so none is lost or
    // doubled.
    if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0 || ::lseek(fd_, static_cast<off_t>(size_), SEEK_SET) < 0)
      return false;
    inMemory_ = true;
  }
  // `size_` counts the file's part as well, so the limit covers the whole body once memory is in
  // use. While the file takes everything, this check is not reached.
  if (size_ + size > limit_) {
    if (problem_.empty()) problem_ = "no temporary file could be made";
    problem_ += "; the body is larger than can be kept in memory";
    return false;
  }
  memory_.append(data, size);
  size_ += size;
  return true;
}

bool SpilledBody::Deliver(const std::function<bool(const std::string&)>& callback, std::string& refused) {
  BodyBeside* beside = BodyBeside::Current();
  // Without a current BodyBeside on this thread, the file is read back and handed over in pieces
  // like any other.
  if (beside_ && beside != nullptr) {
    // The file is the body: handed over whole, nothing copied.
    beside->Delivered(std::move(beside_));
    // The descriptor went with the Publication and must not be used here again.
    fd_ = -1;
    return true;
  }
  constexpr size_t kPiece = 1 << 16;
  bool taking = true;
  const auto hand = [&](std::string piece) {
    // After the first refusal the callback is not called again; the refused piece itself is the
    // first one added to `refused`.
    if (taking && !callback(piece)) taking = false;
    if (!taking) refused += piece;
  };
  if (fd_ >= 0) {
    // Writing left the offset at the end of the file.
    if (::lseek(fd_, 0, SEEK_SET) != 0) return false;
    std::string piece;
    for (;;) {
      piece.resize(kPiece);
      const ssize_t n = mvkfl::util::detail::ReadAll(fd_, piece.data(), piece.size());
      if (n < 0) return false;
      if (n == 0) break;
      piece.resize(static_cast<size_t>(n));
      hand(std::move(piece));
    }
  }
  for (size_t at = 0; at < memory_.size(); at += kPiece) hand(memory_.substr(at, kPiece));
  return true;
}

// For request type 1 each call is a single stream step, so the caller repeats it until the answer
// is no longer pending.
Response Session::Get() { return requestType == 1 ? ReadSse(0) : Perform(0); }

Response Session::Post() { return Perform(1); }

// An empty callback throws at once. The body is only collected here; Perform and Deliver work with
// `dataCallback`, which has to be set beforehand.
Response Session::Download(const std::function<bool(const std::string&)>& callback) {
  if (!callback) throw std::bad_function_call();
  return Perform(0);
}

void Session::ReleaseRequest() {
  std::shared_ptr<WinHttpRequest> current;
  {
    // Only the pointer's mutex is taken here. A step blocked in the transport holds stepMutex, and
    // waiting for that before Abort would leave nothing to wake it.
    std::lock_guard lock(requestMutex);
    current = request;
  }
  // The copied pointer keeps the exchange alive during Abort even if the step drops its own
  // reference meanwhile.
  if (current) current->Abort();
  std::lock_guard step(stepMutex);
  std::lock_guard lock(requestMutex);
  request.reset();
}

void Session::CancelStream() {
  // Set before the release: a step that starts right after it then finds no request and the flag
  // set, and does not open a new stream.
  cancelled = true;
  ReleaseRequest();
}

// Runs with stepMutex held by ReadSse. Changes to `request` are made under both mutexes, so it can
// be read here under stepMutex alone.
Response Session::Complete() {
  Response response = MakeResponse(request->GetResult());
  response.url = GetFullUrl().url;
  response.uploadedBytes = 0;
  {
    std::lock_guard lock(requestMutex);
    request.reset();
  }
  return response;
}

Response Session::ReadSse(int32_t method) {
  // Held for the whole step, the data callback included. That callback must not call
  // ReleaseRequest or CancelStream, which would wait for this same mutex on the same thread.
  std::lock_guard step(stepMutex);
  try {
    if (!request && cancelled) {
      Response pending;
      pending.error = kPending;
      return pending;
    }
    if (!request) {
      // The silence is counted from the opening until the first data arrives.
      lastDataTime = Now();
      std::shared_ptr<WinHttpRequest> opened = NewRequest(GetFullUrl(), method);
      {
        std::lock_guard lock(requestMutex);
        // Stored before Send, so ReleaseRequest can abort an exchange that is still connecting.
        request = opened;
      }
      opened->Send(0);
      opened->StartStreaming();
    }
    if (request->IsComplete()) return Complete();
    const std::string piece = request->ReadAvailable();
    if (!piece.empty()) {
      dataCallback(piece);
      lastDataTime = Now();
    }
    // Asked again after the read, so a stream that ended with this piece is reported now and not
    // one step later.
    if (request->IsComplete()) return Complete();
    Response pending;
    // With 600 seconds the warning starts at 600000000000 ns of silence. The stream stays open,
    // and later steps repeat the warning until data resets the time.
    pending.error = Now() - lastDataTime >= heartbeatSeconds * 1000000000 ? kQuiet : kPending;
    return pending;
  } catch (const std::exception& e) {
    std::lock_guard lock(requestMutex);
    // The broken exchange is dropped, so a later step opens a new one unless the stream was
    // cancelled.
    request.reset();
    return Failed(e);
  }
}

}  // namespace mvkfl::rest::detail
