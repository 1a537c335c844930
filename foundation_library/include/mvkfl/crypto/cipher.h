// The streaming authenticated cipher (AES-256-GCM over CNG chained calls) and its key material.
//
// Stream format: 12-byte nonce, ciphertext as long as the plaintext, 16-byte tag. The key is
// derived once per process from 64 random bytes kept in a DPAPI-protected key file at the key
// storage path, which the host sets before the first cipher is made.
#pragma once

#include <mvkfl/export.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mvkfl::storage::detail {
struct CipherAccess;
}

namespace mvkfl::crypto {

class CipherInterface;

// One stream per object; failures throw std::runtime_error.
class MVKFL_API Cipher {
 public:
  enum class Operation : int { Encrypt = 0, Decrypt = 1 };

  explicit Cipher(Operation operation);
  ~Cipher();
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;

  // The output this piece makes available now, possibly empty.
  std::vector<unsigned char> Update(const std::vector<unsigned char>& input);
  // Ends the stream: the last output (encryption: with the tag; decryption: the tag is checked).
  std::vector<unsigned char> Finalize();

 private:
  friend struct mvkfl::storage::detail::CipherAccess;
  // Appends the output of the piece to out: the file streams pass their buffers without copies.
  void Update(const unsigned char* input, size_t size, std::vector<unsigned char>& out);
  void Finalize(std::vector<unsigned char>& out);

  std::unique_ptr<CipherInterface> cipher_;
};

// The key file's path for this process; a path set after the key was derived changes nothing.
MVKFL_API void SetKeyStoragePath(const std::string& path);

// Whether the system runs in FIPS mode; false when that cannot be asked. EnableFIPS changes nothing.
MVKFL_API bool IsFIPSEnabled();
MVKFL_API bool EnableFIPS();

namespace detail {

// A copy of the process's 32-byte key, derived on first use.
MVKFL_API std::vector<unsigned char> GetCipherKey();
MVKFL_API std::vector<unsigned char> DeriveCipherKey();
MVKFL_API std::vector<unsigned char> LoadOrCreateKeyMaterial();
// The key material in the file, or nothing when there is none to take (the file is then replaced).
MVKFL_API std::optional<std::vector<unsigned char>> LoadKeyMaterial(const std::filesystem::path& path);
MVKFL_API std::vector<unsigned char> CreateKeyMaterial(const std::filesystem::path& path);
MVKFL_API std::vector<unsigned char> ProtectData(const std::vector<unsigned char>& data);
MVKFL_API std::vector<unsigned char> UnprotectData(const std::vector<unsigned char>& blob);
MVKFL_API std::string GetKeyStoragePath();
MVKFL_API void WipeBytes(std::vector<unsigned char>& bytes);

}  // namespace detail

}  // namespace mvkfl::crypto

// The same setter for plain C callers; path is NUL-terminated.
extern "C" MVKFL_API void SetKeyStoragePath(const char* path);
