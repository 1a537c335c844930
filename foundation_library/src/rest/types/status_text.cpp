/*
 * Maps an HTTP status code to a fixed text through one table shared by the whole process.
 * GetStatusText looks the code up in the map that StatusTexts owns and falls back to a fixed text
 * for codes without an entry. The result is a copy, so callers hold no reference into the table.
 */
#include "rest/types/status_text.h"

#include <unordered_map>

namespace mvkfl::rest::detail {

namespace {

// Built on first use; only read afterwards. The texts are the ones peers and logs have always
// seen, misspellings included.
const std::unordered_map<int, std::string>& StatusTexts() {
  // The language runs the initialization of a local static once, even when several threads arrive
  // together, so no lock is needed. Keys must stay unique: of two entries with the same code the
  // map keeps one, and the standard does not say which. Code 0 is an ordinary entry here.
  static const std::unordered_map<int, std::string> texts = {
      {0, "No Response"},
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi Status"},
      {208, "Alread Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "TemporaryRedirect"},
      {308, "PermanentRedirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a Teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {444, "Connection Closed Without Response"},
      {451, "Unavaliable For Legal Reasons"},
      {499, "Client Closed Request"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
      {599, "Network Connect Timeout Error"},
  };
  // The reference stays valid until the statics are destroyed at process exit.
  return texts;
}

}  // namespace

std::string GetStatusText(int code) {
  const auto& texts = StatusTexts();
  // find leaves the map as it is; operator[] would insert missing codes and does not compile on a
  // const map. For example 404 gives "Not Found", while 306 has no entry and takes the fallback.
  const auto it = texts.find(code);
  return it == texts.end() ? "Unkown Status" : it->second;
}

}  // namespace mvkfl::rest::detail
