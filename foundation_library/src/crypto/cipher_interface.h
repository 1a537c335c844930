// The two directions of the cipher behind mvkfl::crypto::Cipher.
#pragma once

#include <mvkfl/crypto/cipher.h>
#include <win32/bcrypt.h>

#include <mutex>
#include <vector>

namespace mvkfl::crypto {

class CipherInterface {
 public:
  CipherInterface();
  virtual ~CipherInterface();
  CipherInterface(const CipherInterface&) = delete;
  CipherInterface& operator=(const CipherInterface&) = delete;

  // Both append their output to out.
  virtual void Update(const unsigned char* input, size_t size, std::vector<unsigned char>& out) = 0;
  virtual void Finalize(std::vector<unsigned char>& out) = 0;

 protected:
  void EncryptChunk(const unsigned char* input, size_t size, std::vector<unsigned char>& out);
  void DecryptChunk(const unsigned char* input, size_t size, std::vector<unsigned char>& out);
  // Completes the pending block, passes the whole-block prefix and keeps the rest pending, so that
  // every chained call covers whole blocks.
  void Feed(bool encrypt, const unsigned char* input, size_t size, std::vector<unsigned char>& out);
  // The last call: the tag fields point at the tag buffer and the chain ends.
  void LastCall(bool encrypt, std::vector<unsigned char>& out);
  void PointNonce();
  // A cipher ends with its last call, whatever its outcome: later calls fail as for a closed key.
  void EnsureRunning(bool encrypt) const;

  std::vector<unsigned char> nonce_;
  std::vector<unsigned char> chaining_;
  std::vector<unsigned char> mac_context_;
  std::vector<unsigned char> tag_;
  size_t block_length_ = 0;
  std::vector<unsigned char> pending_;
  BCRYPT_KEY_HANDLE key_ = nullptr;
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info_{};
  bool finished_ = false;
};

class CipherEncrypt final : public CipherInterface {
 public:
  CipherEncrypt();
  void Update(const unsigned char* input, size_t size, std::vector<unsigned char>& out) override;
  void Finalize(std::vector<unsigned char>& out) override;

 private:
  std::once_flag nonce_emitted_;
};

class CipherDecrypt final : public CipherInterface {
 public:
  void Update(const unsigned char* input, size_t size, std::vector<unsigned char>& out) override;
  void Finalize(std::vector<unsigned char>& out) override;

 private:
  std::vector<unsigned char> tail_;  // the last bytes received, which may be the tag
};

}  // namespace mvkfl::crypto
