// The options record of one HTTP request. Defined here in full: callers construct, copy and
// destroy it inline, so the member order and types must not change.
#pragma once

#include <mvkfl/export.h>
#include <mvkfl/rest/options.h>
#include <mvkfl/rest/url.h>
#include <mvkfl/thread/cancellation_token.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace mvkfl::rest {

struct Config {
  Config() = default;

  // Applies Set to each argument from left to right; a later option of the same type wins.
  template <typename... Args>
  requires(sizeof...(Args) > 0 && !(sizeof...(Args) == 1 && (std::is_same_v<std::remove_cvref_t<Args>, Config> &&
                                                             ...))) explicit Config(Args&&... args) {
    (Set(std::forward<Args>(args)), ...);
  }

  // Each replaces the whole member.
  MVKFL_API void Set(const RequestType& option);
  MVKFL_API void Set(const Bearer& option);
  MVKFL_API void Set(const Body& option);
  MVKFL_API void Set(const ContentType& option);
  MVKFL_API void Set(const std::map<std::string, std::string, detail::CaseInsensitiveCompare>& option);
  MVKFL_API void Set(const Multipart& option);
  MVKFL_API void Set(const Parameters& option);
  MVKFL_API void Set(const Url& option);
  MVKFL_API void Set(std::function<void(int, const std::string&)> callback);
  MVKFL_API void Set(std::function<bool(char*, size_t&)> callback);
  MVKFL_API void Set(std::function<bool(const std::string&)> callback);
  MVKFL_API void Set(const std::shared_ptr<CancellationToken>& option);
  MVKFL_API void Set(const HeartbeatInterval& option);
  MVKFL_API void Set(const ConnectTimeout& option);
  MVKFL_API void Set(const RequestTimeout& option);
  MVKFL_API void Set(const MaxDownloadBytes& option);

  RequestType requestType;  // 1: server-sent events
  Bearer bearer;
  Body body;
  ContentType contentType;
  std::map<std::string, std::string, detail::CaseInsensitiveCompare> headers;
  Multipart multipart;
  Parameters parameters;
  Url url;
  std::function<void(int, const std::string&)> logCallback;
  std::function<bool(char*, size_t&)> readCallback;  // kept, never called by the pipeline
  std::function<bool(const std::string&)> dataCallback;
  std::shared_ptr<CancellationToken> cancellationToken;
  HeartbeatInterval heartbeatInterval;
  ConnectTimeout connectTimeout;
  RequestTimeout requestTimeout;
  MaxDownloadBytes maxDownloadBytes;
};

}  // namespace mvkfl::rest
