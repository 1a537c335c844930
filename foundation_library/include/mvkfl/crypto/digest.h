// One-shot message digests over CNG.
#pragma once

#include <mvkfl/export.h>

#include <memory>
#include <string>
#include <vector>

namespace mvkfl::crypto {

// Prepared on construction, fed by Update, finished once by Finalize; a finished digest takes
// nothing more. Failures throw std::runtime_error carrying the CNG status.
class MVKFL_API Digest {
 public:
  // SHA512 draws the HMAC-mode provider of the shared cache and so yields HMAC-SHA-512 under an
  // empty key, not the plain SHA-512 value.
  enum class Algorithm : int { MD5 = 0, SHA1 = 1, SHA256 = 2, SHA512 = 3 };

  explicit Digest(Algorithm algorithm);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void Update(const std::vector<unsigned char>& data);
  std::vector<unsigned char> Finalize();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

namespace digest {

// Two upper-case hexadecimal digits per byte, no prefix or separator.
MVKFL_API std::string ToHex(const std::vector<unsigned char>& bytes);

}  // namespace digest

}  // namespace mvkfl::crypto
