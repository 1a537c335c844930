#include <mvkfl/log/log.h>
#include <mvkfl/rest/client.h>
#include <mvkfl/rest/proxy.h>
#include <mvkfl/rest/stats.h>
#include <mvkfl/testing/reset.h>
#include <mvkfl/thread/manual_reset_event.h>

#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <future>
#include <mutex>
#include <sstream>

#include "rest/pipeline.h"
#include "rest/session.h"
#include "rest/types/status_text.h"
#include <mvkfl/rest/url.h>
#include "rest/user_agent.h"

namespace mvkfl::rest {

namespace detail {

std::atomic<uint32_t> RequestCounter{1};

namespace {

constexpr char kPending[] = "SSE request still processing.";
constexpr char kQuiet[] = "Warning, SSE data not received within specified timeframe.";
std::atomic<bool> tlsLineWritten{false};  // the once-flag of the TLS line

using Exchange = std::function<Response(Session&)>;

}  // namespace

void LogSession(const Config& config, int severity, uint32_t number, const std::string& text) {
  const std::string line = fmt::format("Session {} - {}", number, text);
  if (config.logCallback) {
    config.logCallback(severity, line);
    return;
  }
  // Severities outside 1 to 5 go to the log as Trace: the 0 used for the per-attempt lines does,
  // and so would 6. A callback gets the number unchanged.
  const auto level = severity >= 1 && severity <= 5 ? static_cast<log::Severity>(severity) : log::Severity::Trace;
  log::Write(level, line);
}

std::string JoinProxySettings(const std::vector<proxy::Setting>& attempts, const std::string& separator) {
  std::ostringstream out;
  for (size_t i = 0; i < attempts.size(); ++i) out << (i > 0 ? separator : "") << attempts[i];
  return out.str();
}

Response Execute(Session& session, const Exchange& exchange, const std::string& url, const Config& config,
                 uint32_t number) {
  Proxy& proxies = Proxy::GetInstance();
  if (!proxies.IsEnabled() && RequestCounter.load() % 50 == 0) proxies.Reset();
  // Log lines never show user information: it may hold a password.
  const std::string shownUrl = HideUserInfo(url);
  LogSession(config, 1, number,
             fmt::format("Using proxy type {} and connecting to '{}'",
                         proxy::MethodEx::to_string(proxies.GetSetting().first), shownUrl));
  const Url parsed(url);
  if (!detail::IsEmpty(parsed)) SetOption(session, parsed);
  if (!config.bearer.value.empty()) SetOption(session, config.bearer);
  if (!config.body.value.empty()) SetOption(session, config.body);
  if (!config.contentType.value.empty()) SetOption(session, config.contentType);
  if (!config.headers.empty()) SetOption(session, config.headers);
  if (!config.multipart.empty()) SetOption(session, config.multipart);
  if (!config.parameters.parameters.empty()) SetOption(session, config.parameters);
  SetOption(session, config.requestType);
  SetOption(session, config.heartbeatInterval);
  SetOption(session, config.connectTimeout);
  SetOption(session, config.requestTimeout);
  SetOption(session, config.maxDownloadBytes);
  if (config.dataCallback) SetOption(session, config.dataCallback);

  std::vector<proxy::Setting> attempts;
  try {
    attempts = proxies.GetProxies(url);
  } catch (const std::exception& e) {
    LogSession(config, 1, number, fmt::format("Encountered an issue: {}. Falling back to None", e.what()));
    attempts = {proxy::Setting(proxy::Method::None, "")};
  }
  const std::string listed = "'" + JoinProxySettings(attempts, "', '") + "'";
  LogSession(config, 0, number, fmt::format("Proxy cache [{}]", listed));

  // Each failed attempt with the body it kept for the data callback: only the result returned
  // hands its body on.
  std::vector<std::pair<Response, std::unique_ptr<SpilledBody>>> failed;
  for (const auto& attempt : attempts) {
    LogSession(config, 0, number,
               fmt::format("Attempting connection with proxy setting: {} - '{}'",
                           proxy::MethodEx::to_string(attempt.method), HideUserInfo(attempt.proxy)));
    SetOption(session, attempt.method == proxy::Method::None ? ProxyAddress() : ProxyAddress(attempt.proxy));
    Response response = exchange(session);
    std::unique_ptr<SpilledBody> body = session.TakeBody();
    const bool accepted = ResponseEx::IsSuccessful(response) || response.statusCode == 401 ||
                          (config.requestType.value == 1 && response.error == kPending);
    if (accepted) {
      if (!tlsLineWritten.exchange(true))
        LogSession(config, 2, number,
                   fmt::format("TLS protocol and cipher suite: '{}' - '{}'", response.tlsProtocol,
                               response.cipherSuite));
      LogSession(config, 1, number, fmt::format("Succeeded [{}]", response.statusCode));
      proxies.Remember(url, attempt.proxy);
      if (ResponseEx::IsSuccessful(response)) stats::MarkSuccess(parsed.host);
      session.Deliver(std::move(body), response);
      return response;
    }
    LogSession(config, 0, number, ResponseEx::Error(response));
    LogSession(config, 0, number, ResponseEx::SystemError(response));
    failed.emplace_back(std::move(response), std::move(body));
  }
  LogSession(config, 1, number, fmt::format("Failed to connect to '{}' using proxies [{}].", shownUrl, listed));
  if (failed.empty()) {
    // No attempt at all (no candidate and no direct fallback): nothing was sent.
    Response none;
    none.url = url;
    none.reason = GetStatusText(0);
    none.systemErrorCode = 1;
    none.systemErrorMessage = "No connection was attempted: no proxy is available and the direct fallback is not allowed";
    return none;
  }
  for (auto& [response, body] : failed)
    if (response.statusCode != 0) {
      session.Deliver(std::move(body), response);
      return std::move(response);
    }
  const auto method = proxies.GetSetting().first;
  if (method == proxy::Method::System || method == proxy::Method::AutoConfig) proxies.Reset();
  return std::move(failed.front().first);
}

namespace {

Response Plain(const std::string& url, const Config& config, const Exchange& exchange) {
  const uint32_t number = RequestCounter.fetch_add(1);
  auto session = Session::Make(GetUserAgent());
  return Execute(*session, exchange, url, config, number);
}

void LogStreamFailure(const Config& config, uint32_t number, const Response& r) {
  const bool cancelled = config.cancellationToken && config.cancellationToken->IsCancellationRequested();
  LogSession(config, 1, number,
             fmt::format("Failed to process async request. Response status: {}. Error: '{}'",
                         GetStatusText(r.statusCode), cancelled ? "Cancellation requested" : r.systemErrorMessage));
}

}  // namespace

// Without a token, or with one already cancelled, nothing is sent and the default response comes
// back.
Response ExecuteSse(const std::string& url, const Config& config) {
  const auto& token = config.cancellationToken;
  if (!token || token->IsCancellationRequested()) return Response();
  const uint32_t number = RequestCounter.fetch_add(1);
  std::shared_ptr<Session> session(Session::Make(GetUserAgent()));
  ManualResetEvent done;
  const std::shared_ptr<ManualResetEvent> cancel = token->GetWaitHandle();
  // The watcher ends the stream when the token is cancelled, from its own thread.
  auto watcher = std::async(std::launch::async, [&done, cancel, session] {
    ManualResetEvent* first = ManualResetEventEx::WaitAny({&done, cancel.get()});
    if (first == cancel.get()) session->CancelStream();
  });
  Response r;
  try {
    r = Execute(*session, [](Session& s) { return s.Get(); }, url, config, number);
    if (!ResponseEx::IsSuccessful(r) && r.error != kPending) {
      LogStreamFailure(config, number, r);
    } else if (!ResponseEx::IsSuccessful(r)) {
      // Each round waits up to 500 ms for cancellation, then takes one more step of the stream. A
      // cancelled wait leaves r pending, so the check after the loop logs it; a quiet stream ends
      // the loop without that log line.
      while (r.error == kPending) {
        if (cancel->Wait(std::chrono::milliseconds(500))) break;
        r = session->Get();
      }
      if (r.statusCode != 401 && r.error != kQuiet && !ResponseEx::IsSuccessful(r)) LogStreamFailure(config, number, r);
    }
  } catch (...) {
    // The watcher refers to done on this stack frame, so it must have finished before the frame
    // goes, on this path too. Setting done comes before the wait: without it an uncancelled
    // watcher would never return.
    session->ReleaseRequest();
    done.Set();
    watcher.wait();
    throw;
  }
  session->ReleaseRequest();
  done.Set();
  watcher.wait();
  return r;
}

}  // namespace detail

namespace client {

Response Get(const std::string& url, const Config& config) {
  if (config.requestType.value == 1) return detail::ExecuteSse(url, config);
  return detail::Plain(url, config, [](detail::Session& s) { return s.Get(); });
}

Response Get(const Config& config) { return Get(config.url.url, config); }

Response Post(const std::string& url, const Config& config) {
  return detail::Plain(url, config, [](detail::Session& s) { return s.Post(); });
}

Response Post(const Config& config) { return Post(config.url.url, config); }

Response Download(const std::string& url, const Config& config) {
  Response response =
      detail::Plain(url, config, [&config](detail::Session& s) { return s.Download(config.dataCallback); });
  // The last call: what the callback refused of the body, once the result is known.
  if (response.systemErrorCode == 0 && response.systemErrorMessage.empty() && config.dataCallback(response.text))
    response.text.clear();
  return response;
}

Response Download(const Config& config) { return Download(config.url.url, config); }

}  // namespace client

}  // namespace mvkfl::rest

void mvkfl::test_hooks::ResetTlsLine() { rest::detail::tlsLineWritten = false; }
