// The objects behind CNG handles, shared by the hash, key and certificate calls.
#pragma once

#include <win32/bcrypt.h>

#include "openssl.h"


#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace win32::bcrypt {

struct MdFree {
  void operator()(EVP_MD* md) const { ossl::EVP_MD_free(md); }
};
struct MacFree {
  void operator()(EVP_MAC* mac) const { ossl::EVP_MAC_free(mac); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { ossl::EVP_MD_CTX_free(ctx); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { ossl::EVP_MAC_CTX_free(ctx); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { ossl::EVP_CIPHER_CTX_free(ctx); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { ossl::EVP_PKEY_free(key); }
};

// Fetched once at open: fetching is the costly part of a small hash.
struct Algorithm {
  std::u16string name;
  const char* digest = nullptr;  // OpenSSL digest name; nullptr for RNG and AES
  std::unique_ptr<EVP_MD, MdFree> md;
  std::unique_ptr<EVP_MAC, MacFree> mac;  // HMAC mode only
  ULONG length = 0;
  bool aes = false;
  bool rng = false;
  std::atomic<bool> gcm{false};  // AES: "ChainingModeGCM" set; keys take the mode they are made in
};

// Hash objects are never freed but kept for the next hash, so that a handle can be checked by the
// tag inside it without a lookup under a lock: a destroyed hash's tag says so.
struct Hash {
  static constexpr uint32_t kLive = 0x48534831;  // "HSH1"
  std::atomic<uint32_t> tag{0};
  ULONG length = 0;
  bool finished = false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md;  // kept and reset between uses
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> mac;
};

// A GCM key with the message its chained calls are running, or a public key.
struct Key {
  std::vector<unsigned char> secret;  // wiped when the key is destroyed
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> chain;
  bool chain_encrypts = false;
  const unsigned char* chain_context = nullptr;  // the MAC context the running message belongs to
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey;
  ~Key();
};

// Live handles, so that a stale or foreign handle fails with STATUS_INVALID_HANDLE.
// Never destroyed: static destructors of other libraries may still close handles at exit.
struct Registry {
  std::mutex lock;
  std::unordered_set<Algorithm*> algorithms;
  std::vector<Hash*> spareHashes;
  std::unordered_set<Key*> keys;
};

Registry& registry();

// Looked up under the registry lock.
Algorithm* find_algorithm(void* handle);
Key* find_key(void* handle);

// Registers a key made here and returns its handle.
BCRYPT_KEY_HANDLE adopt_key(std::unique_ptr<Key> key);

}  // namespace win32::bcrypt
