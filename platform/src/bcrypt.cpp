// CNG providers and hashes over OpenSSL 3's default provider.
#include "bcrypt_objects.h"
#include "openssl.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace win32::bcrypt {

Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

// Takes the registry lock itself, so a caller must not already hold it: the mutex is not
// recursive. The handle is only compared with the live set, never read through, so a stale one is
// harmless here. The lock is gone on return, and the result stays valid only while the provider is
// open.
Algorithm* find_algorithm(void* handle) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto* alg = static_cast<Algorithm*>(handle);
  return r.algorithms.count(alg) ? alg : nullptr;
}

}  // namespace win32::bcrypt

namespace {

using namespace win32::bcrypt;

// What a hash object would occupy; the stand-in only checks the caller's buffer against it.
constexpr ULONG kHashObjectLength = 256;

// Returns nullptr for the generator and AES as well as for unknown names;
// BCryptOpenAlgorithmProvider tells these cases apart.
const char* digest_name(std::u16string_view id) {
  if (id == BCRYPT_MD5_ALGORITHM) return "MD5";
  if (id == BCRYPT_SHA1_ALGORITHM) return "SHA1";
  if (id == BCRYPT_SHA256_ALGORITHM) return "SHA256";
  if (id == BCRYPT_SHA384_ALGORITHM) return "SHA384";
  if (id == BCRYPT_SHA512_ALGORITHM) return "SHA512";
  return nullptr;
}

// Sets the needed size before any check, so a caller can ask with a null output, allocate and call
// again. For a ULONG property the first call yields 4 and success, and a 2-byte buffer then yields
// 4 and STATUS_BUFFER_TOO_SMALL with nothing copied.
NTSTATUS copy_property(const void* value, ULONG size, PUCHAR output, ULONG capacity, ULONG* written) {
  *written = size;
  if (output == nullptr) return STATUS_SUCCESS;
  if (capacity < size) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(output, value, size);
  return STATUS_SUCCESS;
}

// The registry lock must be held.
Algorithm* find_algorithm(Registry& r, void* handle) {
  auto* alg = static_cast<Algorithm*>(handle);
  return r.algorithms.count(alg) ? alg : nullptr;
}

// A live hash of ours, by the tag inside it (its memory is never returned).
Hash* find_hash(void* handle) {
  auto* hash = static_cast<Hash*>(handle);
  return hash != nullptr && hash->tag.load(std::memory_order_acquire) == Hash::kLive ? hash : nullptr;
}

// The hash comes back with its tag not live and its length possibly left from an earlier use, so
// the caller must set the length and publish the tag itself.
Hash* take_hash() {
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> guard(r.lock);
    if (!r.spareHashes.empty()) {
      Hash* hash = r.spareHashes.back();
      r.spareHashes.pop_back();
      return hash;
    }
  }
  return new Hash;
}

// The tag must already be cleared, or never have been set, when a hash arrives here. The MAC
// context is freed because it is bound to one algorithm, while the digest context is only reset
// for reuse. All cleaning comes before the push, since another thread may take the hash as soon as
// it is in the list.
void keep_hash(Hash* hash) {
  hash->mac.reset();
  if (hash->md) ossl::EVP_MD_CTX_reset(hash->md.get());
  hash->finished = false;
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.spareHashes.push_back(hash);
}

}  // namespace

NTSTATUS WINAPI BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* phAlgorithm, LPCWSTR pszAlgId,
                                            LPCWSTR pszImplementation, ULONG dwFlags) {
  if (phAlgorithm == nullptr || pszAlgId == nullptr) return STATUS_INVALID_PARAMETER;
  if (pszImplementation != nullptr && std::u16string_view(pszImplementation) != MS_PRIMITIVE_PROVIDER)
    return STATUS_NOT_FOUND;
  const std::u16string_view id(pszAlgId);
  const char* digest = digest_name(id);
  // The generator and AES are valid without a digest, so a missing digest alone does not mean an
  // unknown algorithm.
  if (digest == nullptr && id != BCRYPT_RNG_ALGORITHM && id != BCRYPT_AES_ALGORITHM) return STATUS_NOT_FOUND;
  if ((dwFlags & ~static_cast<ULONG>(BCRYPT_ALG_HANDLE_HMAC_FLAG)) != 0) return STATUS_INVALID_PARAMETER;
  const bool hmac = (dwFlags & BCRYPT_ALG_HANDLE_HMAC_FLAG) != 0;
  // HMAC needs a digest to run over, so the flag is refused for AES and the generator.
  if (hmac && digest == nullptr) return STATUS_INVALID_PARAMETER;

  auto alg = std::make_unique<Algorithm>();
  alg->name = std::u16string(id);
  alg->digest = digest;
  alg->aes = id == BCRYPT_AES_ALGORITHM;
  alg->rng = id == BCRYPT_RNG_ALGORITHM;
  if (digest != nullptr) {
    alg->md.reset(ossl::EVP_MD_fetch(nullptr, digest, nullptr));
    if (!alg->md) return STATUS_NOT_FOUND;
    // The digest size in bytes, for example 32 for SHA256; HMAC output has the same length.
    alg->length = static_cast<ULONG>(ossl::EVP_MD_get_size(alg->md.get()));
    if (hmac) {
      alg->mac.reset(ossl::EVP_MAC_fetch(nullptr, "HMAC", nullptr));
      if (!alg->mac) return STATUS_NOT_FOUND;
    }
  }
  // The lock is taken only after the fetches, so slow work in OpenSSL does not hold up other
  // handle lookups.
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  // Inserted while the unique_ptr still owns the object, so it is freed if the insertion throws.
  r.algorithms.insert(alg.get());
  *phAlgorithm = alg.release();
  return STATUS_SUCCESS;
}

NTSTATUS WINAPI BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE hAlgorithm, ULONG) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  Algorithm* alg = find_algorithm(r, hAlgorithm);
  if (alg == nullptr) return STATUS_INVALID_HANDLE;
  // Erased and deleted under one lock, so no lookup can return a provider that is being freed.
  r.algorithms.erase(alg);
  delete alg;
  return STATUS_SUCCESS;
}

// Answers for algorithm handles only; a hash or key handle is not in that set and gives
// STATUS_INVALID_HANDLE.
NTSTATUS WINAPI BCryptGetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbOutput, ULONG cbOutput,
                                  ULONG* pcbResult, ULONG) {
  if (pszProperty == nullptr || pcbResult == nullptr) return STATUS_INVALID_PARAMETER;
  ULONG value = 0;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    Algorithm* alg = find_algorithm(r, hObject);
    if (alg == nullptr) return STATUS_INVALID_HANDLE;
    const std::u16string_view property(pszProperty);
    if (alg->aes) {
      if (property == BCRYPT_BLOCK_LENGTH) {
        value = 16;
      } else if (property == BCRYPT_AUTH_TAG_LENGTH) {
        // Tags of 12 to 16 bytes in steps of 1, the same range gcm_call accepts.
        const BCRYPT_AUTH_TAG_LENGTHS_STRUCT lengths{12, 16, 1};
        return copy_property(&lengths, sizeof(lengths), pbOutput, cbOutput, pcbResult);
      } else if (property == BCRYPT_CHAINING_MODE) {
        if (!alg->gcm.load()) return STATUS_NOT_SUPPORTED;
        // The size counts the terminating null as well as the characters.
        return copy_property(BCRYPT_CHAIN_MODE_GCM, sizeof(BCRYPT_CHAIN_MODE_GCM), pbOutput, cbOutput, pcbResult);
      } else {
        return STATUS_NOT_SUPPORTED;
      }
    } else if (alg->digest == nullptr) {
      return STATUS_NOT_SUPPORTED;
    } else if (property == BCRYPT_OBJECT_LENGTH)
      value = kHashObjectLength;
    else if (property == BCRYPT_HASH_LENGTH)
      value = alg->length;
    else
      return STATUS_NOT_SUPPORTED;
  }
  return copy_property(&value, sizeof(value), pbOutput, cbOutput, pcbResult);
}

NTSTATUS WINAPI BCryptCreateHash(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_HASH_HANDLE* phHash, PUCHAR pbHashObject,
                                 ULONG cbHashObject, PUCHAR pbSecret, ULONG cbSecret, ULONG dwFlags) {
  if (phHash == nullptr || dwFlags != 0) return STATUS_INVALID_PARAMETER;
  // A null buffer must come with size 0 and is then accepted. A real buffer needs at least 256
  // bytes: 100 gives STATUS_BUFFER_TOO_SMALL, while null with 100 gives STATUS_INVALID_PARAMETER.
  if (pbHashObject == nullptr ? cbHashObject != 0 : cbHashObject < kHashObjectLength)
    return pbHashObject == nullptr ? STATUS_INVALID_PARAMETER : STATUS_BUFFER_TOO_SMALL;
  if (pbSecret == nullptr && cbSecret != 0) return STATUS_INVALID_PARAMETER;

  Algorithm* alg = win32::bcrypt::find_algorithm(hAlgorithm);
  // As with CNG, a provider is closed only after its hashes are destroyed.
  if (alg == nullptr) return STATUS_INVALID_HANDLE;
  if (alg->digest == nullptr) return STATUS_NOT_SUPPORTED;

  Hash* hash = take_hash();
  // Copied so that BCryptFinishHash can check the output size without going back to the provider.
  hash->length = alg->length;
  NTSTATUS status = STATUS_SUCCESS;
  if (alg->mac) {
    hash->mac.reset(ossl::EVP_MAC_CTX_new(alg->mac.get()));
    // OpenSSL's parameter wants a writable char pointer, hence the copy; it must live until
    // EVP_MAC_init has read it. The size 0 below tells OpenSSL to measure the string.
    std::string digest = alg->digest;
    OSSL_PARAM params[] = {ossl::OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest.data(), 0),
                           ossl::OSSL_PARAM_construct_end()};
    // A zero-length key still needs a pointer: without one OpenSSL keeps an unset key.
    static const unsigned char kNoKey = 0;
    const unsigned char* key = cbSecret != 0 ? pbSecret : &kNoKey;
    if (!hash->mac)
      status = STATUS_NO_MEMORY;
    else if (ossl::EVP_MAC_init(hash->mac.get(), key, cbSecret, params) != 1)
      status = STATUS_INVALID_PARAMETER;
  } else {
    // Without HMAC the secret is not used.
    if (!hash->md) hash->md.reset(ossl::EVP_MD_CTX_new());
    if (!hash->md)
      status = STATUS_NO_MEMORY;
    else if (ossl::EVP_DigestInit_ex2(hash->md.get(), alg->md.get(), nullptr) != 1)
      status = STATUS_NOT_SUPPORTED;
  }
  if (status != STATUS_SUCCESS) {
    // The tag was not set, so the failed hash returns to the spares without ever having been a
    // valid handle.
    keep_hash(hash);
    return status;
  }
  if (pbHashObject != nullptr) std::memset(pbHashObject, 0, cbHashObject);
  // Set last, with release order, so a thread that sees the live tag through find_hash also sees
  // the length and contexts written above.
  hash->tag.store(Hash::kLive, std::memory_order_release);
  *phHash = hash;
  return STATUS_SUCCESS;
}

NTSTATUS WINAPI BCryptHashData(BCRYPT_HASH_HANDLE hHash, PUCHAR pbInput, ULONG cbInput, ULONG dwFlags) {
  if (dwFlags != 0 || (pbInput == nullptr && cbInput != 0)) return STATUS_INVALID_PARAMETER;
  // A hash belongs to one thread at a time, as with CNG.
  Hash* hash = find_hash(hHash);
  if (hash == nullptr || hash->finished) return STATUS_INVALID_HANDLE;
  // Comes after the handle check, so an empty update on a finished or destroyed hash still fails.
  if (cbInput == 0) return STATUS_SUCCESS;
  // The presence of a MAC context is what marks a hash as HMAC; keep_hash clears it so that a
  // reused hash does not take the wrong branch.
  const int ok = hash->mac ? ossl::EVP_MAC_update(hash->mac.get(), pbInput, cbInput)
                           : ossl::EVP_DigestUpdate(hash->md.get(), pbInput, cbInput);
  return ok == 1 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS WINAPI BCryptFinishHash(BCRYPT_HASH_HANDLE hHash, PUCHAR pbOutput, ULONG cbOutput, ULONG dwFlags) {
  if (dwFlags != 0) return STATUS_INVALID_PARAMETER;
  Hash* hash = find_hash(hHash);
  if (hash == nullptr || hash->finished) return STATUS_INVALID_HANDLE;
  // The size must match exactly: SHA256 takes 32, and 64 is refused. This refusal leaves the hash
  // unfinished, so the caller can retry with the right size.
  if (pbOutput == nullptr || cbOutput != hash->length) return STATUS_INVALID_PARAMETER;
  int ok = 0;
  if (hash->mac) {
    size_t written = 0;
    ok = ossl::EVP_MAC_final(hash->mac.get(), pbOutput, &written, cbOutput);
  } else {
    unsigned int written = 0;
    ok = ossl::EVP_DigestFinal_ex(hash->md.get(), pbOutput, &written);
  }
  // Set even when OpenSSL fails. From here on the hash accepts only BCryptDestroyHash; more data
  // or a second finish gives STATUS_INVALID_HANDLE.
  hash->finished = true;
  return ok == 1 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS WINAPI BCryptDestroyHash(BCRYPT_HASH_HANDLE hHash) {
  Hash* hash = find_hash(hHash);
  if (hash == nullptr) return STATUS_INVALID_HANDLE;
  // Only one of two racing destroys wins the tag.
  uint32_t live = Hash::kLive;
  if (!hash->tag.compare_exchange_strong(live, 0, std::memory_order_acq_rel)) return STATUS_INVALID_HANDLE;
  // Runs after the tag is cleared, so find_hash no longer accepts the handle while its contexts
  // are reset.
  keep_hash(hash);
  return STATUS_SUCCESS;
}
