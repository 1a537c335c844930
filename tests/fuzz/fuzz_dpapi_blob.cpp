// DPAPI on any blob: unprotecting refuses what it did not make, and whatever is protected comes
// back unchanged.
#include <mvktest/temp_dir.h>
#include <win32/errors.h>
#include <win32/wincrypt.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The master key lives under a state root of our own, removed when the process exits.
  static const mvktest::TempDir state("mvkfuzz-dpapi", true);
  DATA_BLOB in{static_cast<DWORD>(size), const_cast<BYTE*>(data)};
  DATA_BLOB out{};
  if (CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) LocalFree(out.pbData);

  DATA_BLOB blob{};
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &blob)) {
    if (size != 0) std::abort();
    return 0;
  }
  DATA_BLOB back{};
  if (!CryptUnprotectData(&blob, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &back)) std::abort();
  if (back.cbData != size || (size != 0 && std::memcmp(back.pbData, data, size) != 0)) std::abort();
  LocalFree(back.pbData);
  LocalFree(blob.pbData);
  return 0;
}
