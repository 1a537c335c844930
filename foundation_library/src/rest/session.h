// Everything one call of the pipeline needs to talk to a server, turning each exchange into a
// Response; for server-sent events it also keeps the streamed exchange open between steps.
#pragma once

#include <mvkfl/export.h>
#include <mvkfl/rest/config.h>
#include <mvkfl/rest/response.h>
#include <mvkfl/util/detail/file_publish.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "rest/types/impl/win/win_http.h"
#include "rest/types/proxy_address.h"

namespace mvkfl::rest::detail {

// The bodies of this thread's exchanges kept beside a file that they will replace, for a caller
// that writes the body to that file: the body is on disk once, in the file's folder, and the
// file of a failed attempt goes with it. Set for the duration of one request.
class BodyBeside {
 public:
  BodyBeside(const std::string& target, mode_t mode);  // makes the first file now
  ~BodyBeside();
  BodyBeside(const BodyBeside&) = delete;
  BodyBeside& operator=(const BodyBeside&) = delete;
  explicit operator bool() const;  // the first file could be made
  // The file of the body that was delivered, if any: the caller publishes it.
  std::unique_ptr<mvkfl::util::detail::Publication> Take();

  static BodyBeside* Current();
  std::unique_ptr<mvkfl::util::detail::Publication> NewFile();
  void Delivered(std::unique_ptr<mvkfl::util::detail::Publication> file);

 private:
  std::string target_;
  mode_t mode_;
  BodyBeside* previous_;
  std::unique_ptr<mvkfl::util::detail::Publication> first_;
  std::unique_ptr<mvkfl::util::detail::Publication> delivered_;
};

// The body of one attempt that streams to a data callback, kept until the pipeline knows whether
// that attempt's result is the one returned: beside its target (BodyBeside), else in an unnamed
// file of $TMPDIR (or /tmp), else, where no file takes it, in memory up to `limit` bytes.
class SpilledBody {
 public:
  explicit SpilledBody(uint64_t limit = 0);  // throws std::runtime_error when no file beside the target can be made
  ~SpilledBody();
  SpilledBody(const SpilledBody&) = delete;
  SpilledBody& operator=(const SpilledBody&) = delete;
  bool Write(const char* data, size_t size);
  // Hands the body to the callback in pieces; from its first refusal on, the rest goes to
  // `refused` instead. A body beside its target goes to the BodyBeside whole. False when the
  // file could not be read back.
  bool Deliver(const std::function<bool(const std::string&)>& callback, std::string& refused);
  // Why a write failed.
  const std::string& Problem() const { return problem_; }

 private:
  int fd_ = -1;
  bool owned_ = false;
  bool inMemory_ = false;
  uint64_t limit_ = 0;
  uint64_t size_ = 0;
  std::string memory_;
  std::string problem_;
  std::unique_ptr<mvkfl::util::detail::Publication> beside_;
};

struct StatusLine {
  std::string line;  // up to the line feed, a carriage return included
  int32_t code = 0;
  std::string reason;
};

class MVKFL_API Session {
 public:
  static std::unique_ptr<Session> Make(const std::string& userAgent);
  ~Session();

  Response Get();
  Response Post();
  Response Download(const std::function<bool(const std::string&)>& callback);
  // Ends the open streamed exchange, from any thread: its transport is closed first, so that a
  // step waiting in it returns, then it is destroyed once, after any step in progress.
  void ReleaseRequest();
  // ReleaseRequest for a cancelled stream: no later step opens it again.
  void CancelStream();
  // The body the last exchange kept for the data callback, if it kept one.
  std::unique_ptr<SpilledBody> TakeBody() { return std::move(spilled); }
  // The kept body to the data callback: called only for the attempt whose result is returned,
  // and only when that result carries no system error.
  void Deliver(std::unique_ptr<SpilledBody> body, Response& response) const;

  Url url;
  UserAgent userAgent;
  std::vector<std::pair<std::string, std::string>> parameters;
  ProxyAddress proxy;
  HeaderMap headers;
  std::vector<Part> parts;
  Body body;
  std::function<bool(const std::string&)> dataCallback;
  int32_t requestType = 0;
  int64_t lastDataTime = 0;
  int64_t heartbeatSeconds = 600;
  int64_t connectTimeout = 0;
  int64_t requestTimeout = 0;
  uint64_t maxDownloadBytes = 0;

 private:
  Session() = default;
  Response Perform(int32_t method);
  Response Transfer(int32_t method, std::ostream& out, std::string* direct = nullptr);
  Response ReadSse(int32_t method);
  Response Complete();
  Url GetFullUrl() const;
  std::unique_ptr<WinHttpRequest> NewRequest(const Url& full, int32_t method) const;
  Response Failed(const std::exception& e) const;

  std::mutex stepMutex;     // one stream step, or the release, at a time
  std::mutex requestMutex;  // guards the pointer itself
  std::shared_ptr<WinHttpRequest> request;
  std::atomic<bool> cancelled{false};
  std::unique_ptr<SpilledBody> spilled;
};

void SetOption(Session& s, const Url& option);
void SetOption(Session& s, const Bearer& option);
void SetOption(Session& s, const Body& option);
void SetOption(Session& s, const ContentType& option);
void SetOption(Session& s, const HeaderMap& option);
void SetOption(Session& s, const Multipart& option);
void SetOption(Session& s, const Parameters& option);
void SetOption(Session& s, const RequestType& option);
void SetOption(Session& s, const HeartbeatInterval& option);
void SetOption(Session& s, const ConnectTimeout& option);
void SetOption(Session& s, const RequestTimeout& option);
void SetOption(Session& s, const MaxDownloadBytes& option);
void SetOption(Session& s, const std::function<bool(const std::string&)>& option);
void SetOption(Session& s, const ProxyAddress& option);

MVKFL_API std::string BuildQuery(const std::vector<std::pair<std::string, std::string>>& parameters);
MVKFL_API std::string Escape(const std::string& text);
MVKFL_API Response MakeResponse(const WinHttpResult& result);
MVKFL_API StatusLine ParseStatusLine(const std::string& line);
MVKFL_API void SetSizeExceeded(Response& response);

}  // namespace mvkfl::rest::detail
