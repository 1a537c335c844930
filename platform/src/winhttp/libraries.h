// libcurl and libpacparser, loaded when the transport first needs them: a process that never
// makes a request does not map them and the two dozen libraries they bring.
#pragma once

#include <curl/curl.h>
#include <pacparser.h>

namespace win32::winhttp::lib {

struct CurlApi {
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  CURLcode (*easy_send)(CURL*, const void*, size_t, size_t*);
  CURLcode (*easy_recv)(CURL*, void*, size_t, size_t*);
};

struct PacApi {
  int (*init)();
  int (*parse_pac_string)(const char*);
  char* (*find_proxy)(const char*, const char*);
  void (*cleanup)();
  void (*set_error_printer)(pacparser_error_printer);
};

// Null when the library or one of its functions cannot be had.
const CurlApi* Curl();
const PacApi* Pac();

// A handle of libcurl, or null when libcurl is missing or out of memory.
inline CURL* curl_init() { return Curl() != nullptr ? Curl()->easy_init() : nullptr; }
// The calls below are made only with a handle from curl_init, so the library is there.
inline void curl_cleanup(CURL* curl) { Curl()->easy_cleanup(curl); }
template <typename T>
CURLcode curl_setopt(CURL* curl, CURLoption option, T value) {
  return Curl()->easy_setopt(curl, option, value);
}
inline CURLcode curl_perform(CURL* curl) { return Curl()->easy_perform(curl); }
template <typename T>
CURLcode curl_getinfo(CURL* curl, CURLINFO info, T* value) {
  return Curl()->easy_getinfo(curl, info, value);
}
inline CURLcode curl_send(CURL* curl, const void* data, size_t size, size_t* sent) {
  return Curl()->easy_send(curl, data, size, sent);
}
inline CURLcode curl_recv(CURL* curl, void* buffer, size_t size, size_t* got) {
  return Curl()->easy_recv(curl, buffer, size, got);
}

}  // namespace win32::winhttp::lib
