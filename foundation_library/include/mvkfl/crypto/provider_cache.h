// The process-wide cache of CNG algorithm providers.
#pragma once

#include <mvkfl/export.h>
#include <win32/bcrypt.h>

namespace mvkfl::crypto::detail {

// Values are passed as plain integers; anything outside 0..5 is refused.
enum class ProviderKind : int {
  RNG = 0,
  AES = 1,
  MD5 = 2,
  SHA1 = 3,
  SHA256 = 4,
  SHA512 = 5,  // opened in HMAC mode, for key derivation
};

// The cached provider of the kind, opened on first request and kept open until the process ends.
// Throws std::runtime_error for an unknown kind or a provider that fails to open.
MVKFL_API BCRYPT_ALG_HANDLE GetAlgorithmProvider(ProviderKind kind);

}  // namespace mvkfl::crypto::detail
