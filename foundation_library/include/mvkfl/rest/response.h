// The result record of one HTTP request. Defined here in full: callers read its members and
// destroy it themselves, so the member order and types must not change.
#pragma once

#include <mvkfl/export.h>

#include <cstdint>
#include <string>

namespace mvkfl::rest {

struct Response {
  std::string url;
  std::string statusLine;
  std::string text;
  int32_t statusCode = 0;  // 0: no HTTP response arrived
  std::string reason;
  double elapsed = 0;  // seconds
  uint32_t systemErrorCode = 0;
  std::string systemErrorMessage;
  uint64_t uploadedBytes = 0;
  int64_t downloadedBytes = 0;
  std::string tlsProtocol;
  std::string cipherSuite;
  std::string error;  // state of a server-sent-events request
};

namespace ResponseEx {

// True for 200 to 208 and 226 only.
MVKFL_API bool IsSuccessful(const Response& response);
MVKFL_API std::string Error(const Response& response);
MVKFL_API std::string SystemError(const Response& response);

}  // namespace ResponseEx

}  // namespace mvkfl::rest
