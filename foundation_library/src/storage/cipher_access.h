// The file streams pass their buffers to the cipher without copies.
#pragma once

#include <mvkfl/crypto/cipher.h>

#include <vector>

namespace mvkfl::storage::detail {

struct CipherAccess {
  static void Update(crypto::Cipher& cipher, const unsigned char* input, size_t size, std::vector<unsigned char>& out) {
    cipher.Update(input, size, out);
  }
  static void Finalize(crypto::Cipher& cipher, std::vector<unsigned char>& out) { cipher.Finalize(out); }
};

}  // namespace mvkfl::storage::detail
