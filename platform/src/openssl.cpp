#include "openssl.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace win32::ossl {
namespace {

void* Open(const char* name) {
  void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "mvkplatform: cannot load %s: %s\n", name, ::dlerror());
    std::abort();
  }
  return handle;
}

void* Symbol(void* library, const char* name) {
  void* symbol = ::dlsym(library, name);
  if (symbol == nullptr) {
    std::fprintf(stderr, "mvkplatform: OpenSSL has no %s\n", name);
    std::abort();
  }
  return symbol;
}

Api Load() {
  // The same libraries as the headers built against; already loaded ones (by libcurl, or by a
  // program that links OpenSSL itself) are shared, not loaded twice.
  void* crypto = Open("libcrypto.so." OPENSSL_MSTR(OPENSSL_SHLIB_VERSION));
  void* ssl = Open("libssl.so." OPENSSL_MSTR(OPENSSL_SHLIB_VERSION));
  Api api{};
#define MVK_OPENSSL_FROM_CRYPTO(name) api.name = reinterpret_cast<decltype(api.name)>(Symbol(crypto, #name));
#define MVK_OPENSSL_FROM_SSL(name) api.name = reinterpret_cast<decltype(api.name)>(Symbol(ssl, #name));
  MVK_OPENSSL_CRYPTO(MVK_OPENSSL_FROM_CRYPTO)
  MVK_OPENSSL_SSL(MVK_OPENSSL_FROM_SSL)
#undef MVK_OPENSSL_FROM_CRYPTO
#undef MVK_OPENSSL_FROM_SSL
  return api;
}

}  // namespace

const Api& Lib() {
  static const Api api = Load();
  return api;
}

}  // namespace win32::ossl
