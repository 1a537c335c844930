#include "rest/types/impl/win/win_http.h"

#include <mvkfl/string/string.h>
#include <mvkfl/util/exception.h>

#include <win32/errors.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace mvkfl::rest::detail {

namespace {

constexpr char kSource[] = "src/rest/types/impl/win/win_http";
constexpr char kTooLarge[] = "Response exceeds maximum size";

// Call it directly after the failing WinHTTP call, since the message is built from the thread's
// last error.
[[noreturn]] void Fail(const std::string& what, int line) {
  throw mvkfl::util::Exception(FormatWinHttpError(what), kSource, line);
}

[[noreturn]] void TooLarge(int line) { throw mvkfl::util::Exception(kTooLarge, kSource, line); }

DWORD Milliseconds(int64_t seconds) {
  // Capped because WinHTTP takes the timeout as 32 bits: 30 s gives 30000, while 5000000 s would
  // be 5000000000 ms and wrap to a much shorter time.
  return static_cast<DWORD>(std::min<int64_t>(seconds * 1000, 0xFFFFFFFF));
}

// A limit of 0 means unlimited. Reaching the limit exactly is allowed: with limit 100 and 60 held,
// 40 more pass and 41 do not.
bool Exceeds(uint64_t limit, uint64_t have, uint64_t more) { return limit > 0 && have + more > limit; }

// Whether the head names a content coding, which the transport undoes.
bool HasContentCoding(const std::string& rawHeaders) {
  std::istringstream lines(rawHeaders);
  for (std::string line; std::getline(lines, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon), value = line.substr(colon + 1);
    string::Trim(name);
    string::Trim(value);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == "content-encoding" && !value.empty() && value != "identity") return true;
  }
  return false;
}

bool BreaksLines(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

// Every caller text that becomes part of the request head, checked before it is joined with the
// others: a line break or a NUL would add a line of its own (or cut the block), so the request is
// refused before anything is sent.
void CheckHeaderTexts(const HeaderMap& headers, const std::string& userAgent) {
  if (BreaksLines(userAgent))
    throw std::runtime_error("The User-Agent holds a line break or a NUL character: the request is not sent");
  for (const auto& [name, value] : headers) {
    if (name.empty() || BreaksLines(name) || name.find_first_of(" \t:") != std::string::npos)
      throw std::runtime_error("A request header name is not a valid header name: the request is not sent");
    if (BreaksLines(value))
      throw std::runtime_error("The request header '" + name +
                               "' holds a line break or a NUL character: the request is not sent");
  }
}

}  // namespace

std::string FormatWinHttpError(const std::string& what) {
  // Read before any string is built, as that work could change the last error.
  const DWORD code = GetLastError();
  std::string message = what + ": WinSvcErr [" + std::to_string(code) + "]";
  if (code != 0) message += ": " + win32::system_category().message(static_cast<int>(code));
  return message;
}

WinHttpHandle OpenSession(const std::string& userAgent, const std::string& proxyText) {
  const std::u16string agent = string::Utf8ToUtf16(userAgent);
  WinHttpHandle session(
      WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) Fail("Session could not be initialized", __LINE__);
  // Exactly the proxy chosen for this exchange, or none: WinHTTP's own default is never used.
  std::u16string proxy = string::Utf8ToUtf16(proxyText);
  WINHTTP_PROXY_INFO info{};
  info.dwAccessType = proxyText.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  // WinHTTP wants a writable pointer here, hence the non-const string, which has to live until the
  // option is set.
  info.lpszProxy = proxyText.empty() ? nullptr : proxy.data();
  if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_PROXY, &info, sizeof(info)))
    Fail("Proxy not initialized for session", __LINE__);
  DWORD decompression = WINHTTP_DECOMPRESSION_FLAG_GZIP | WINHTTP_DECOMPRESSION_FLAG_DEFLATE;
  // The result is not checked: without this option the session still works, just without automatic
  // decompression.
  WinHttpSetOption(session.get(), WINHTTP_OPTION_DECOMPRESSION, &decompression, sizeof(decompression));
  return session;
}

WinHttpHandle OpenRequest(HINTERNET connection, int32_t method, const URL_COMPONENTS& components) {
  const char16_t* verb = nullptr;
  if (method == 0)
    verb = u"GET";
  else if (method == 1)
    verb = u"POST";
  else
    throw std::runtime_error("Unknown request method encountered: " + std::to_string(method));
  const DWORD flags = components.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  WinHttpHandle request(WinHttpOpenRequest(connection, verb, components.lpszUrlPath, nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!request) Fail("Request could not be initialized", __LINE__);
  return request;
}

std::u16string FormatHeaders(const HeaderMap& headers) {
  std::u16string block;
  for (const auto& [key, value] : headers) {
    block += string::Utf8ToUtf16(key);
    if (!value.empty()) block += u": " + string::Utf8ToUtf16(value);
    block += u"\r\n";
  }
  // Drops the last line break, so two headers give "A: 1\r\nB: 2"; an empty map gives an empty
  // block.
  if (block.size() >= 2) block.resize(block.size() - 2);
  return block;
}

WinHttpRequest::WinHttpRequest(Url url, int32_t method, std::string userAgent, ProxyAddress proxy)
    : url(std::move(url)), method(method), userAgent(std::move(userAgent)), proxy(std::move(proxy)) {}

WinHttpRequest::~WinHttpRequest() {
  // The order matters: the reader may be waiting in the transport, so the request is closed before
  // the join, and the join comes before the members the reader uses are destroyed.
  Abort();
  if (reader.joinable()) reader.join();
  connectionHandle.reset();
  sessionHandle.reset();
}

void WinHttpRequest::Abort() {
  // The exchange hands the handle to a single caller, so concurrent calls close it once and later
  // ones do nothing.
  if (HINTERNET request = requestHandle.exchange(nullptr)) WinHttpCloseHandle(request);
}

void WinHttpRequest::AddHeaders(const HeaderMap& more) {
  for (const auto& entry : more) headers.insert(entry);
}

void WinHttpRequest::Send(uint32_t totalLength) {
  CheckHeaderTexts(headers, userAgent);
  bytesReceived = 0;
  contentLength.reset();
  const std::u16string text = string::Utf8ToUtf16(url.url);
  URL_COMPONENTS components{};
  components.dwStructSize = sizeof(components);
  components.dwSchemeLength = static_cast<DWORD>(-1);
  components.dwHostNameLength = static_cast<DWORD>(-1);
  components.dwUrlPathLength = static_cast<DWORD>(-1);
  components.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(text.c_str(), static_cast<DWORD>(text.size()), 0, &components))
    Fail("Failed to break URL down", __LINE__);

  sessionHandle = OpenSession(userAgent, proxy.url);
  if (connectTimeout > 0) {
    DWORD ms = Milliseconds(connectTimeout);
    WinHttpSetOption(sessionHandle.get(), WINHTTP_OPTION_CONNECT_TIMEOUT, &ms, sizeof(ms));
  }
  if (requestTimeout > 0) {
    DWORD ms = Milliseconds(requestTimeout);
    WinHttpSetOption(sessionHandle.get(), WINHTTP_OPTION_SEND_TIMEOUT, &ms, sizeof(ms));
    WinHttpSetOption(sessionHandle.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &ms, sizeof(ms));
  }
  const std::u16string host = string::Utf8ToUtf16(url.host);
  connectionHandle.reset(WinHttpConnect(sessionHandle.get(), host.c_str(), components.nPort, 0));
  if (!connectionHandle) Fail("Connection could not be initialized", __LINE__);
  WinHttpHandle opened = OpenRequest(connectionHandle.get(), method, components);
  Abort();
  requestHandle = opened.release();

  const auto encoding = headers.find("Transfer-Encoding");
  chunked = false;
  if (encoding != headers.end()) {
    std::string value = encoding->second;
    for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    chunked = value == "chunked";
  }
  if (!headers.empty()) {
    const std::u16string block = FormatHeaders(headers);
    if (!WinHttpAddRequestHeaders(requestHandle, block.c_str(), static_cast<DWORD>(block.size()), WINHTTP_ADDREQ_FLAG_ADD))
      Fail("Failed to add headers", __LINE__);
  }
  startTime = std::chrono::steady_clock::now();
  if (!WinHttpSendRequest(requestHandle, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                          chunked ? 0 : totalLength, 0))
    Fail("Failed to send request", __LINE__);
}

void WinHttpRequest::Write(const std::string& data) {
  // In chunked mode an empty piece would be written as "0\r\n\r\n", which is the end marker, and
  // would close the body early.
  if (data.empty()) return;
  if (chunked) return WriteChunk(data);
  DWORD written = 0;
  if (!WinHttpWriteData(requestHandle, data.data(), static_cast<DWORD>(data.size()), &written))
    Fail("Failed to write data", __LINE__);
}

void WinHttpRequest::WriteChunk(const std::string& data) {
  char header[64];
  // The chunk size is hexadecimal: 26 bytes give "1A\r\n".
  const int length = std::snprintf(header, sizeof(header), "%zX\r\n", data.size());
  DWORD written = 0;
  if (!WinHttpWriteData(requestHandle, header, static_cast<DWORD>(length), &written))
    Fail("Failed to write chunk header", __LINE__);
  if (!WinHttpWriteData(requestHandle, data.data(), static_cast<DWORD>(data.size()), &written))
    Fail("Failed to write chunk body", __LINE__);
  if (!WinHttpWriteData(requestHandle, "\r\n", 2, &written)) Fail("Failed to write chunk footer", __LINE__);
}

void WinHttpRequest::EndChunks() {
  DWORD written = 0;
  if (!WinHttpWriteData(requestHandle, "0\r\n\r\n", 5, &written)) Fail("Failed to write chunk termination", __LINE__);
}

std::optional<uint64_t> WinHttpRequest::QueryContentLength() {
  uint64_t value = 0;  // the query fills 32 bits of it
  DWORD size = sizeof(value);
  if (!WinHttpQueryHeaders(requestHandle, WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &value, &size, WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  return value;
}

WinHttpResult WinHttpRequest::Receive(std::ostream& body, std::string* direct) {
  if (chunked) EndChunks();
  if (!WinHttpReceiveResponse(requestHandle, nullptr)) Fail("Failed to receive response", __LINE__);
  const auto length = QueryContentLength();
  if (maxDownloadBytes > 0 && length && *length > maxDownloadBytes) TooLarge(__LINE__);
  uint64_t written = 0;
  if (direct != nullptr) {
    // Room for the announced body once (bounded: a length is only a claim), then each piece is
    // read where it stays.
    if (length && *length <= (uint64_t{64} << 20)) direct->reserve(direct->size() + static_cast<size_t>(*length));
    const size_t start = direct->size();
    for (size_t n; (n = ReadInto(*direct)) != 0;) {
      if (Exceeds(maxDownloadBytes, written, n)) TooLarge(__LINE__);
      written += n;
    }
    written = direct->size() - start;
  } else {
    for (std::string piece = ReadChunk(); !piece.empty(); piece = ReadChunk()) {
      if (Exceeds(maxDownloadBytes, written, piece.size())) TooLarge(__LINE__);
      body.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      written += piece.size();
    }
  }
  WinHttpResult result;
  result.rawHeaders = GetRawHeaders();
  const auto position = direct != nullptr ? std::streampos(-1) : body.tellp();
  result.bytes = position >= 0 ? static_cast<uint64_t>(position) : written;
  result.elapsed = Elapsed();
  return result;
}

std::string WinHttpRequest::ReadChunk() {
  DWORD available = 0;
  if (!WinHttpQueryDataAvailable(requestHandle, &available)) Fail("Failed to query request data", __LINE__);
  // The query waits until data are ready, so 0 means the end of the body.
  if (available == 0) return {};
  std::string piece(available, '\0');
  DWORD read = 0;
  if (!WinHttpReadData(requestHandle, piece.data(), available, &read)) Fail("Failed to read data from response", __LINE__);
  piece.resize(read);
  return piece;
}

size_t WinHttpRequest::ReadInto(std::string& out) {
  DWORD available = 0;
  if (!WinHttpQueryDataAvailable(requestHandle, &available)) Fail("Failed to query request data", __LINE__);
  if (available == 0) return 0;
  const size_t at = out.size();
  out.resize(at + available);
  DWORD read = 0;
  if (!WinHttpReadData(requestHandle, out.data() + at, available, &read)) {
    out.resize(at);
    Fail("Failed to read data from response", __LINE__);
  }
  out.resize(at + read);
  return read;
}

std::string WinHttpRequest::GetRawHeaders() {
  DWORD size = 0;
  // This call is meant to fail: with no buffer, WinHTTP reports the needed size in bytes. Success
  // or another error is unexpected.
  if (WinHttpQueryHeaders(requestHandle, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                          WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX) ||
      GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    Fail("Failed to query headers for size", __LINE__);
  std::u16string text(size / sizeof(char16_t), u'\0');
  if (!WinHttpQueryHeaders(requestHandle, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, text.data(),
                           &size, WINHTTP_NO_HEADER_INDEX))
    Fail("Failed to query headers", __LINE__);
  // The first size counts the terminating null and the second does not: for ten characters, 22
  // bytes and then 20.
  text.resize(size / sizeof(char16_t));
  return string::Utf16ToUtf8(text);
}

float WinHttpRequest::Elapsed() const {
  const auto nanoseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - startTime).count();
  // Integer division cuts to whole milliseconds first: 1234567890 ns becomes 1234 and then 1.234
  // s.
  return static_cast<float>(nanoseconds / 1000000) / 1000.0f;
}

void WinHttpRequest::StartStreaming() {
  if (!WinHttpReceiveResponse(requestHandle, nullptr)) Fail("Failed to start streaming response", __LINE__);
  bytesReceived = 0;
  contentLength = QueryContentLength();
  if (maxDownloadBytes > 0 && contentLength && *contentLength > maxDownloadBytes) TooLarge(__LINE__);
  coded = HasContentCoding(GetRawHeaders());
  stream = std::make_shared<Stream>();
  reader = std::thread([this] { ReadStream(); });
}

// Runs on the reader: blocks in the transport until data arrive, the body ends or Abort.
void WinHttpRequest::ReadStream() {
  const HINTERNET request = requestHandle.load();
  for (;;) {
    DWORD available = 0;
    std::string failure;
    if (!WinHttpQueryDataAvailable(request, &available)) {
      failure = FormatWinHttpError("Failed to query request data");
    } else if (available > 0) {
      std::string piece(available, '\0');
      DWORD read = 0;
      if (!WinHttpReadData(request, piece.data(), available, &read)) {
        failure = FormatWinHttpError("Failed to read data from response");
      } else {
        piece.resize(read);
        // Locked just for the append, not while waiting on the network, so ReadAvailable is not
        // held up.
        std::lock_guard lock(stream->mutex);
        stream->arrived += piece;
        continue;
      }
    }
    // Reached at the end of the body, with failure empty, or after an error. Both fields change
    // under one lock, so ended is not seen without its text.
    std::lock_guard lock(stream->mutex);
    stream->ended = true;
    stream->failure = std::move(failure);
    return;
  }
}

std::string WinHttpRequest::ReadAvailable() {
  std::string piece;
  std::string failure;
  {
    std::lock_guard lock(stream->mutex);
    piece.swap(stream->arrived);
    // The failure is held back until the arrived data have been handed out, so what came before a
    // broken connection still reaches the caller.
    if (piece.empty() && stream->ended) failure = stream->failure;
  }
  if (!failure.empty()) throw mvkfl::util::Exception(failure, kSource, __LINE__);
  // Empty means either nothing new yet or a normal end.
  if (piece.empty()) return piece;
  if (Exceeds(maxDownloadBytes, bytesReceived, piece.size())) TooLarge(__LINE__);
  bytesReceived += piece.size();
  return piece;
}

bool WinHttpRequest::IsComplete() const {
  // The length of a coded body counts coded bytes, not the decoded ones taken here: such a body
  // is complete only where the transport found its end.
  if (!coded && contentLength && bytesReceived >= *contentLength) return true;
  // A stream without a length is complete when the server ended it cleanly (closed it, or sent
  // the last chunk) and everything it sent was taken.
  if (!stream) return false;
  std::lock_guard lock(stream->mutex);
  return stream->ended && stream->failure.empty() && stream->arrived.empty();
}

WinHttpResult WinHttpRequest::GetResult() {
  WinHttpResult result;
  // Needs the request handle still open: after Abort the header query fails and this throws.
  result.rawHeaders = GetRawHeaders();
  result.bytes = bytesReceived;
  result.elapsed = Elapsed();
  return result;
}

}  // namespace mvkfl::rest::detail
