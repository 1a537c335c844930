/*
 * Fills tables of function pointers from shared libraries at run time. Curl and Pac each load on
 * their first call through a function-local static, which is thread-safe and keeps the outcome, so
 * a failed load is not tried again.
 */
#include "winhttp/libraries.h"

#include <dlfcn.h>

#include <cstring>
#include <type_traits>

namespace win32::winhttp::lib {

namespace {

// Every function found, or none: a partial table is no table. The library stays loaded for the
// life of the process.
template <typename Table, size_t N>
bool Load(const char* soname, const char* const (&names)[N], Table& table) {
  // This checks only the count. The names must also follow the order of the table's members, or
  // calls would reach the wrong function.
  static_assert(sizeof(Table) == N * sizeof(void*));
  // RTLD_NOW makes unresolved symbols fail here rather than in a later call.
  void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return false;
  void* functions[N];
  for (size_t i = 0; i < N; ++i) {
    functions[i] = ::dlsym(library, names[i]);
    if (functions[i] == nullptr) return false;
  }
  static_assert(std::is_trivially_copyable_v<Table>);
  // Runs only after every lookup succeeded, so a failure leaves the table untouched.
  std::memcpy(&table, functions, sizeof(table));
  return true;
}

}  // namespace

const CurlApi* Curl() {
  static const CurlApi* api = [] {
    static CurlApi table{};
    static const char* const kNames[] = {"curl_easy_init",    "curl_easy_cleanup", "curl_easy_setopt",
                                         "curl_easy_perform", "curl_easy_getinfo", "curl_easy_send",
                                         "curl_easy_recv"};
    return Load("libcurl.so.4", kNames, table) ? &table : nullptr;
  }();
  return api;
}

const PacApi* Pac() {
  static const PacApi* api = [] {
    static PacApi table{};
    static const char* const kNames[] = {"pacparser_init", "pacparser_parse_pac_string", "pacparser_find_proxy",
                                         "pacparser_cleanup", "pacparser_set_error_printer"};
    return Load("libpacparser.so.1", kNames, table) ? &table : nullptr;
  }();
  return api;
}

}  // namespace win32::winhttp::lib
