// libzip, loaded when foundation first reads or writes an archive: with it come libcrypto and
// libbz2, whose loading costs a program that never touches an archive (the console) more than the
// rest of its start. Foundation does not link libzip; this file defines, hidden, each libzip
// function that foundation calls, under its own name and type, and forwards it to the library.
// A libzip function missing here is a link error of foundation.
#define ZIP_EXTERN __attribute__((visibility("hidden")))
#include <zip.h>

#include <dlfcn.h>

#include <stdexcept>
#include <string>

// X(result, name, (parameters), (arguments))
// clang-format off
#define MVK_LIBZIP_FUNCTIONS(X) \
  X(int, zip_close, (zip_t* a), (a)) \
  X(int, zip_compression_method_supported, (zip_int32_t a, int b), (a, b)) \
  X(zip_int64_t, zip_dir_add, (zip_t* a, const char* b, zip_flags_t c), (a, b, c)) \
  X(void, zip_discard, (zip_t* a), (a)) \
  X(int, zip_error_code_zip, (const zip_error_t* a), (a)) \
  X(void, zip_error_fini, (zip_error_t* a), (a)) \
  X(void, zip_error_init, (zip_error_t* a), (a)) \
  X(void, zip_error_set, (zip_error_t* a, int b, int c), (a, b, c)) \
  X(zip_int64_t, zip_error_to_data, (const zip_error_t* a, void* b, zip_uint64_t c), (a, b, c)) \
  X(int, zip_fclose, (zip_file_t* a), (a)) \
  X(zip_int64_t, zip_file_add, (zip_t* a, const char* b, zip_source_t* c, zip_flags_t d), (a, b, c, d)) \
  X(zip_error_t*, zip_file_get_error, (zip_file_t* a), (a)) \
  X(int, zip_file_get_external_attributes, (zip_t* a, zip_uint64_t b, zip_flags_t c, zip_uint8_t* d, \
                                            zip_uint32_t* e), (a, b, c, d, e)) \
  X(int, zip_file_set_external_attributes, (zip_t* a, zip_uint64_t b, zip_flags_t c, zip_uint8_t d, \
                                            zip_uint32_t e), (a, b, c, d, e)) \
  X(int, zip_file_set_mtime, (zip_t* a, zip_uint64_t b, time_t c, zip_flags_t d), (a, b, c, d)) \
  X(zip_file_t*, zip_fopen_index, (zip_t* a, zip_uint64_t b, zip_flags_t c), (a, b, c)) \
  X(zip_int64_t, zip_fread, (zip_file_t* a, void* b, zip_uint64_t c), (a, b, c)) \
  X(zip_error_t*, zip_get_error, (zip_t* a), (a)) \
  X(const char*, zip_get_name, (zip_t* a, zip_uint64_t b, zip_flags_t c), (a, b, c)) \
  X(zip_int64_t, zip_get_num_entries, (zip_t* a, zip_flags_t b), (a, b)) \
  X(zip_t*, zip_open, (const char* a, int b, int* c), (a, b, c)) \
  X(zip_t*, zip_open_from_source, (zip_source_t* a, int b, zip_error_t* c), (a, b, c)) \
  X(int, zip_set_file_compression, (zip_t* a, zip_uint64_t b, zip_int32_t c, zip_uint32_t d), (a, b, c, d)) \
  X(zip_source_t*, zip_source_buffer, (zip_t* a, const void* b, zip_uint64_t c, int d), (a, b, c, d)) \
  X(void, zip_source_free, (zip_source_t* a), (a)) \
  X(zip_source_t*, zip_source_function, (zip_t* a, zip_source_callback b, void* c), (a, b, c)) \
  X(zip_source_t*, zip_source_function_create, (zip_source_callback a, void* b, zip_error_t* c), (a, b, c)) \
  X(zip_int64_t, zip_source_seek_compute_offset, (zip_uint64_t a, zip_uint64_t b, void* c, zip_uint64_t d, \
                                                  zip_error_t* e), (a, b, c, d, e)) \
  X(int, zip_stat_index, (zip_t* a, zip_uint64_t b, zip_flags_t c, zip_stat_t* d), (a, b, c, d)) \
  X(void, zip_stat_init, (zip_stat_t* a), (a))
// clang-format on

namespace {

constexpr const char* kLibrary = "libzip.so.4";

struct Api {
#define MVK_LIBZIP_POINTER(result, name, parameters, arguments) decltype(&::name) name;
  MVK_LIBZIP_FUNCTIONS(MVK_LIBZIP_POINTER)
#undef MVK_LIBZIP_POINTER
};

// Every function is resolved at the load, so that only the first call can fail; that call
// throws, as every other archive failure does, and the next call tries again.
Api Load() {
  void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = ::dlerror();
    throw std::runtime_error(std::string("Could not load ") + kLibrary + ": " + (reason ? reason : "unknown error"));
  }
  Api api{};
#define MVK_LIBZIP_RESOLVE(result, name, parameters, arguments)                                   \
  api.name = reinterpret_cast<decltype(api.name)>(::dlsym(library, #name));                       \
  if (api.name == nullptr) {                                                                      \
    ::dlclose(library);                                                                           \
    throw std::runtime_error(std::string("Could not load ") + kLibrary + ": it has no " #name); \
  }
  MVK_LIBZIP_FUNCTIONS(MVK_LIBZIP_RESOLVE)
#undef MVK_LIBZIP_RESOLVE
  return api;
}

const Api& Lib() {
  static const Api api = Load();
  return api;
}

}  // namespace

extern "C" {

#define MVK_LIBZIP_FORWARD(result, name, parameters, arguments) \
  result name parameters { return Lib().name arguments; }
MVK_LIBZIP_FUNCTIONS(MVK_LIBZIP_FORWARD)
#undef MVK_LIBZIP_FORWARD

}  // extern "C"
