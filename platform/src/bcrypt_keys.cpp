// CNG keys over OpenSSL: AES-GCM with chained calls, PBKDF2, the system generator, the FIPS flag
// and signature verification with public keys.
#include "bcrypt_objects.h"
#include "openssl.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string_view>
#include <sys/random.h>

namespace win32::bcrypt {

// Wipes the secret before its memory goes back to the heap. OPENSSL_cleanse is used because a
// plain memset just before a free may be optimised away. A key without a secret, such as one that
// only holds a public key, has nothing to wipe.
Key::~Key() {
  if (!secret.empty()) ossl::OPENSSL_cleanse(secret.data(), secret.size());
}

// The handle is compared as an address with the registered keys and is not dereferenced, so a
// stale or foreign handle gives null instead of a bad memory access. The lock covers the lookup
// only: the returned pointer stays valid until BCryptDestroyKey deletes the key.
Key* find_key(void* handle) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto* key = static_cast<Key*>(handle);
  return r.keys.count(key) ? key : nullptr;
}

// Hands ownership from the unique_ptr to the registry; from then on BCryptDestroyKey frees the
// key. The insert comes before the release, so the key is still freed if the insert throws.
BCRYPT_KEY_HANDLE adopt_key(std::unique_ptr<Key> key) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.keys.insert(key.get());
  return key.release();
}

}  // namespace win32::bcrypt

namespace {

using namespace win32::bcrypt;

constexpr ULONG kBlock = 16;
// 1 GiB fits OpenSSL's int lengths and is a whole number of 16-byte blocks. An input of 2.5 GiB
// goes through as 1 GiB, 1 GiB and 0.5 GiB.
constexpr size_t kLargestUpdate = size_t{1} << 30;

// Doubles as the key length check: BCryptGenerateSymmetricKey refuses any length that gives null
// here, so start_message can use the result without testing it.
const EVP_CIPHER* gcm_for(size_t key_bytes) {
  switch (key_bytes) {
    case 16: return ossl::EVP_aes_128_gcm();
    case 24: return ossl::EVP_aes_192_gcm();
    case 32: return ossl::EVP_aes_256_gcm();
    default: return nullptr;
  }
}

// getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
// carries on from the bytes already filled. A size of 0 succeeds without a call.
bool fill_random(PUCHAR buffer, ULONG size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t got = getrandom(buffer + done, size - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

// Starts a message on a fresh context: key, nonce and the authenticated data.
NTSTATUS start_message(Key& key, const BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO& info, bool encrypt,
                       std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>& ctx) {
  // Runs once per message, so the nonce and authenticated data are taken from the first call of a
  // chain; later calls do not read them again.
  ctx.reset(ossl::EVP_CIPHER_CTX_new());
  if (!ctx) return STATUS_NO_MEMORY;
  const EVP_CIPHER* cipher = gcm_for(key.secret.size());
  // The order matters: the cipher is chosen first, then the nonce length is set, and only then are
  // key and nonce loaded, because the length decides how the nonce is read. The -1 in the second
  // init keeps the direction set by the first.
  if (ossl::EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      ossl::EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(info.cbNonce), nullptr) != 1 ||
      ossl::EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.secret.data(), info.pbNonce, -1) != 1)
    return STATUS_INVALID_PARAMETER;
  if (info.cbAuthData != 0) {
    int written = 0;
    // A null output buffer tells OpenSSL that these bytes are authenticated data, not text to
    // encrypt or decrypt. They must go in before any text.
    if (ossl::EVP_CipherUpdate(ctx.get(), nullptr, &written, info.pbAuthData, static_cast<int>(info.cbAuthData)) != 1)
      return STATUS_INVALID_PARAMETER;
  }
  return STATUS_SUCCESS;
}

// Serves both directions. To encrypt 40 bytes in two calls, the first passes 32 bytes with the
// chain flag: a context is started, kept in the key, and the in-progress flag is set in the
// caller's info. The second passes 8 bytes without the chain flag: it continues on that context,
// writes the tag and clears the flag. A call with neither flag is a whole message on its own
// context and leaves a chain held by the key untouched.
NTSTATUS gcm_call(BCRYPT_KEY_HANDLE hKey, PUCHAR input, ULONG input_size, void* padding, PUCHAR iv, ULONG iv_size,
                  PUCHAR output, ULONG output_size, ULONG* result, ULONG flags, bool encrypt) {
  Key* key = find_key(hKey);
  if (key == nullptr || key->secret.empty()) return STATUS_INVALID_HANDLE;
  auto* info = static_cast<BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO*>(padding);
  if (info == nullptr || result == nullptr || flags != 0) return STATUS_INVALID_PARAMETER;
  if (info->cbSize != sizeof(BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO) ||
      info->dwInfoVersion != BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO_VERSION)
    return STATUS_INVALID_PARAMETER;
  if (info->pbNonce == nullptr || info->cbNonce != 12) return STATUS_INVALID_PARAMETER;
  if (info->pbAuthData == nullptr && info->cbAuthData != 0) return STATUS_INVALID_PARAMETER;
  if (input == nullptr && input_size != 0) return STATUS_INVALID_PARAMETER;
  // The chaining state lives in the OpenSSL context, so iv is only checked for its size and is
  // neither read nor written.
  if (iv != nullptr && iv_size != kBlock) return STATUS_INVALID_PARAMETER;
  const bool chained = (info->dwFlags & BCRYPT_AUTH_MODE_CHAIN_CALLS_FLAG) != 0;
  *result = input_size;
  // Without an output buffer a call with input only asks for the size; a last call without
  // input still ends the message, so that its tag is made or checked.
  if (output == nullptr && (input_size != 0 || chained)) return STATUS_SUCCESS;
  // GCM output is as long as its input, and result was filled in above, so a caller whose buffer
  // is too small still learns the size.
  if (output_size < input_size) return STATUS_BUFFER_TOO_SMALL;

  const bool running = (info->dwFlags & BCRYPT_AUTH_MODE_IN_PROGRESS_FLAG) != 0;
  if (chained && (info->pbMacContext == nullptr || info->cbMacContext < kBlock)) return STATUS_INVALID_PARAMETER;
  // Only the last call may end inside a block: 32 bytes pass in a chained call, 20 do not.
  if (chained && input_size % kBlock != 0) return STATUS_INVALID_BUFFER_SIZE;
  // The tag is needed only by the call that ends the message, so chained calls may leave it out.
  if (!chained && (info->pbTag == nullptr || info->cbTag < 12 || info->cbTag > 16)) return STATUS_INVALID_PARAMETER;

  // A running message continues on the key's context; anything else starts one.
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> own;
  EVP_CIPHER_CTX* ctx = nullptr;
  if (running) {
    // A continued message must keep its direction and pass the same pbMacContext pointer as the
    // first call, the last call included. The pointer serves as the chain's identity; the buffer's
    // contents are not used.
    if (!key->chain || key->chain_encrypts != encrypt || key->chain_context != info->pbMacContext)
      return STATUS_INVALID_PARAMETER;
    ctx = key->chain.get();
  } else {
    if (const NTSTATUS status = start_message(*key, *info, encrypt, own); status != STATUS_SUCCESS) return status;
    ctx = own.get();
  }

  // OpenSSL counts in int: larger inputs pass in pieces, which GCM joins into one message.
  unsigned char none = 0;
  // Output can be null here only when there is no input, so the loop below is skipped. The local
  // byte gives the final call a valid address.
  if (output == nullptr) output = &none;
  size_t written = 0;
  while (written < input_size) {
    const size_t piece = std::min<size_t>(input_size - written, kLargestUpdate);
    int done = 0;
    // GCM holds nothing back between updates, so any count other than the full piece is a failure.
    if (ossl::EVP_CipherUpdate(ctx, output + written, &done, input + written, static_cast<int>(piece)) != 1 ||
        static_cast<size_t>(done) != piece)
      return STATUS_INVALID_PARAMETER;
    written += piece;
  }

  if (chained) {
    if (!running) {
      // The context moves into the key only after its first update succeeded, replacing any chain
      // the key still held. The flag set in info is what makes the caller's next call continue it.
      key->chain = std::move(own);
      key->chain_encrypts = encrypt;
      key->chain_context = info->pbMacContext;
      info->dwFlags |= BCRYPT_AUTH_MODE_IN_PROGRESS_FLAG;
    }
    return STATUS_SUCCESS;
  }

  // The last call ends the message whatever its outcome.
  NTSTATUS status = STATUS_SUCCESS;
  // Required by the final calls but not added to result, since GCM produces no text at the end.
  int tail = 0;
  if (encrypt) {
    // The tag exists only once the message is finalised, so it is read after the final call.
    if (ossl::EVP_EncryptFinal_ex(ctx, output + written, &tail) != 1 ||
        ossl::EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(info->cbTag), info->pbTag) != 1)
      status = STATUS_INVALID_PARAMETER;
  } else {
    // Decryption goes the other way round: the expected tag must be set first, because the final
    // call compares it. By then the decrypted bytes are already in the output buffer, so on
    // STATUS_AUTH_TAG_MISMATCH the caller must discard them, along with those of earlier chained
    // calls.
    if (ossl::EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(info->cbTag), info->pbTag) != 1)
      status = STATUS_INVALID_PARAMETER;
    else if (ossl::EVP_DecryptFinal_ex(ctx, output + written, &tail) != 1)
      status = STATUS_AUTH_TAG_MISMATCH;
  }
  // Clearing both the key's chain and the caller's flag lets the same info structure begin a new
  // message.
  if (running) {
    key->chain.reset();
    key->chain_context = nullptr;
    info->dwFlags &= ~static_cast<ULONG>(BCRYPT_AUTH_MODE_IN_PROGRESS_FLAG);
  }
  return status;
}

// The name must not be null; BCryptVerifySignature tests that first. Null is returned for a digest
// outside this list.
const EVP_MD* pkcs1_digest(LPCWSTR name) {
  const std::u16string_view id(name);
  if (id == BCRYPT_SHA1_ALGORITHM) return ossl::EVP_sha1();
  if (id == BCRYPT_SHA256_ALGORITHM) return ossl::EVP_sha256();
  if (id == BCRYPT_SHA384_ALGORITHM) return ossl::EVP_sha384();
  if (id == BCRYPT_SHA512_ALGORITHM) return ossl::EVP_sha512();
  return nullptr;
}

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { ossl::EVP_PKEY_CTX_free(ctx); }
};

// CNG's r||s signature as the DER ECDSA-Sig-Value OpenSSL verifies.
std::vector<unsigned char> ecdsa_der(EVP_PKEY* pkey, const unsigned char* signature, ULONG size) {
  // Each half is as wide as the curve size rounded up to bytes: 256 bits give 32 and a signature
  // of 64 bytes, 521 bits give (521 + 7) / 8 = 66 and 132 bytes. Any other size yields an empty
  // vector, which the caller reports as an invalid signature.
  const int bits = ossl::EVP_PKEY_get_bits(pkey);
  const ULONG half = static_cast<ULONG>((bits + 7) / 8);
  if (size != 2 * half) return {};
  ECDSA_SIG* sig = ossl::ECDSA_SIG_new();
  if (sig == nullptr) return {};
  BIGNUM* r = ossl::BN_bin2bn(signature, static_cast<int>(half), nullptr);
  BIGNUM* s = ossl::BN_bin2bn(signature + half, static_cast<int>(half), nullptr);
  std::vector<unsigned char> der;
  if (r != nullptr && s != nullptr && ossl::ECDSA_SIG_set0(sig, r, s) == 1) {
    // After ECDSA_SIG_set0 succeeds the signature owns both numbers. Nulling the pointers turns
    // the BN_free calls below into no-ops; on failure those calls free the numbers.
    r = s = nullptr;
    unsigned char* out = nullptr;
    const int length = ossl::i2d_ECDSA_SIG(sig, &out);
    if (length > 0) der.assign(out, out + length);
    // With a null out pointer i2d_ECDSA_SIG allocates the buffer itself, so it must be released by
    // OpenSSL's own free function.
    ossl::CRYPTO_free(out, OPENSSL_FILE, OPENSSL_LINE);
  }
  ossl::BN_free(r);
  ossl::BN_free(s);
  ossl::ECDSA_SIG_free(sig);
  return der;
}

}  // namespace

NTSTATUS WINAPI BCryptSetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbInput, ULONG cbInput,
                                  ULONG dwFlags) {
  if (pszProperty == nullptr || dwFlags != 0) return STATUS_INVALID_PARAMETER;
  Algorithm* alg = find_algorithm(hObject);
  if (alg == nullptr) return STATUS_INVALID_HANDLE;
  if (!alg->aes || std::u16string_view(pszProperty) != BCRYPT_CHAINING_MODE) return STATUS_NOT_SUPPORTED;
  if (pbInput == nullptr || cbInput < sizeof(char16_t) || cbInput % sizeof(char16_t) != 0)
    return STATUS_INVALID_PARAMETER;
  std::u16string mode(cbInput / sizeof(char16_t), u'\0');
  std::memcpy(mode.data(), pbInput, cbInput);
  // The terminator is optional: the mode matches whether or not cbInput counts it. The size check
  // above ensures that the string is not empty here.
  if (mode.back() == u'\0') mode.pop_back();
  if (mode != BCRYPT_CHAIN_MODE_GCM) return STATUS_NOT_SUPPORTED;
  alg->gcm.store(true);
  return STATUS_SUCCESS;
}

NTSTATUS WINAPI BCryptGenerateSymmetricKey(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE* phKey,
                                           PUCHAR pbKeyObject, ULONG cbKeyObject, PUCHAR pbSecret, ULONG cbSecret,
                                           ULONG dwFlags) {
  if (phKey == nullptr || dwFlags != 0 || (pbKeyObject == nullptr && cbKeyObject != 0)) return STATUS_INVALID_PARAMETER;
  Algorithm* alg = find_algorithm(hAlgorithm);
  if (alg == nullptr) return STATUS_INVALID_HANDLE;
  if (!alg->aes) return STATUS_NOT_SUPPORTED;
  // GCM must have been selected through BCryptSetProperty before a key can be made.
  if (!alg->gcm.load()) return STATUS_NOT_SUPPORTED;
  if (pbSecret == nullptr || gcm_for(cbSecret) == nullptr) return STATUS_INVALID_PARAMETER;
  auto key = std::make_unique<Key>();
  // The secret is copied, so the caller may wipe its buffer afterwards. The key object buffer is
  // not used; the key lives on the heap.
  key->secret.assign(pbSecret, pbSecret + cbSecret);
  *phKey = adopt_key(std::move(key));
  return STATUS_SUCCESS;
}

NTSTATUS WINAPI BCryptDestroyKey(BCRYPT_KEY_HANDLE hKey) {
  Key* key = nullptr;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    key = static_cast<Key*>(hKey);
    // The erase under the lock decides who deletes the key: when two threads destroy one handle,
    // the second finds nothing to erase and gets STATUS_INVALID_HANDLE.
    if (r.keys.erase(key) == 0) return STATUS_INVALID_HANDLE;
  }
  delete key;
  return STATUS_SUCCESS;
}

NTSTATUS WINAPI BCryptEncrypt(BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput, void* pPaddingInfo, PUCHAR pbIV,
                              ULONG cbIV, PUCHAR pbOutput, ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags) {
  return gcm_call(hKey, pbInput, cbInput, pPaddingInfo, pbIV, cbIV, pbOutput, cbOutput, pcbResult, dwFlags, true);
}

NTSTATUS WINAPI BCryptDecrypt(BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput, void* pPaddingInfo, PUCHAR pbIV,
                              ULONG cbIV, PUCHAR pbOutput, ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags) {
  return gcm_call(hKey, pbInput, cbInput, pPaddingInfo, pbIV, cbIV, pbOutput, cbOutput, pcbResult, dwFlags, false);
}

NTSTATUS WINAPI BCryptDeriveKeyPBKDF2(BCRYPT_ALG_HANDLE hPrf, PUCHAR pbPassword, ULONG cbPassword, PUCHAR pbSalt,
                                      ULONG cbSalt, ULONGLONG cIterations, PUCHAR pbDerivedKey, ULONG cbDerivedKey,
                                      ULONG dwFlags) {
  // OpenSSL takes the iteration count as an int, so larger counts are refused rather than
  // truncated.
  if (dwFlags != 0 || cIterations == 0 || cIterations > static_cast<ULONGLONG>(INT32_MAX)) return STATUS_INVALID_PARAMETER;
  if ((pbPassword == nullptr && cbPassword != 0) || (pbSalt == nullptr && cbSalt != 0) || pbDerivedKey == nullptr ||
      cbDerivedKey == 0)
    return STATUS_INVALID_PARAMETER;
  Algorithm* alg = find_algorithm(hPrf);
  if (alg == nullptr) return STATUS_INVALID_HANDLE;
  // The algorithm must be a keyed-hash one; its digest becomes the HMAC hash of the derivation.
  if (!alg->mac) return STATUS_INVALID_PARAMETER;
  static const unsigned char kEmpty = 0;
  // An empty password or salt may come as null; OpenSSL then gets a valid address with length 0.
  if (ossl::PKCS5_PBKDF2_HMAC(cbPassword != 0 ? reinterpret_cast<const char*>(pbPassword) : reinterpret_cast<const char*>(&kEmpty),
                        static_cast<int>(cbPassword), cbSalt != 0 ? pbSalt : &kEmpty, static_cast<int>(cbSalt),
                        static_cast<int>(cIterations), alg->md.get(), static_cast<int>(cbDerivedKey),
                        pbDerivedKey) != 1)
    return STATUS_INVALID_PARAMETER;
  return STATUS_SUCCESS;
}

NTSTATUS WINAPI BCryptGenRandom(BCRYPT_ALG_HANDLE hAlgorithm, PUCHAR pbBuffer, ULONG cbBuffer, ULONG dwFlags) {
  if (pbBuffer == nullptr && cbBuffer != 0) return STATUS_INVALID_PARAMETER;
  // The two forms exclude each other: the system generator flag requires a null handle, and
  // without the flag the handle must be a random number algorithm. Both draw from getrandom.
  if (dwFlags == BCRYPT_USE_SYSTEM_PREFERRED_RNG) {
    if (hAlgorithm != nullptr) return STATUS_INVALID_PARAMETER;
  } else if (dwFlags == 0) {
    Algorithm* alg = find_algorithm(hAlgorithm);
    if (alg == nullptr) return STATUS_INVALID_HANDLE;
    if (!alg->rng) return STATUS_INVALID_PARAMETER;
  } else {
    return STATUS_INVALID_PARAMETER;
  }
  return fill_random(pbBuffer, cbBuffer) ? STATUS_SUCCESS : STATUS_NO_MEMORY;
}

NTSTATUS WINAPI BCryptGetFipsAlgorithmMode(BOOLEAN* pfEnabled) {
  if (pfEnabled == nullptr) return STATUS_INVALID_PARAMETER;
  *pfEnabled = 0;
  // Reports the kernel's setting. If the file is missing or holds no number, the mode counts as
  // off and the call still succeeds.
  if (FILE* file = std::fopen("/proc/sys/crypto/fips_enabled", "re")) {
    int value = 0;
    if (std::fscanf(file, "%d", &value) == 1 && value != 0) *pfEnabled = 1;
    std::fclose(file);
  }
  return STATUS_SUCCESS;
}

NTSTATUS WINAPI BCryptVerifySignature(BCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, PUCHAR pbHash, ULONG cbHash,
                                      PUCHAR pbSignature, ULONG cbSignature, ULONG dwFlags) {
  Key* key = find_key(hKey);
  // Only keys holding a public key can verify; a symmetric key is answered as an invalid handle.
  if (key == nullptr || !key->pkey) return STATUS_INVALID_HANDLE;
  if ((pbHash == nullptr && cbHash != 0) || (pbSignature == nullptr && cbSignature != 0))
    return STATUS_INVALID_PARAMETER;
  EVP_PKEY* pkey = key->pkey.get();
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(ossl::EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!ctx || ossl::EVP_PKEY_verify_init(ctx.get()) != 1) return STATUS_NO_MEMORY;

  std::vector<unsigned char> signature(pbSignature, pbSignature + cbSignature);
  if (ossl::EVP_PKEY_is_a(pkey, "RSA")) {
    if (dwFlags != BCRYPT_PAD_PKCS1) return STATUS_INVALID_PARAMETER;
    const auto* padding = static_cast<const BCRYPT_PKCS1_PADDING_INFO*>(pPaddingInfo);
    if (padding == nullptr) return STATUS_INVALID_PARAMETER;
    if (ossl::EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) return STATUS_INVALID_PARAMETER;
    // Without an algorithm name no digest is bound to the check. With one, the hash must have
    // exactly that digest's length, for example 32 bytes for SHA-256.
    if (padding->pszAlgId != nullptr) {
      const EVP_MD* md = pkcs1_digest(padding->pszAlgId);
      if (md == nullptr) return STATUS_NOT_SUPPORTED;
      if (cbHash != static_cast<ULONG>(ossl::EVP_MD_get_size(md))) return STATUS_INVALID_PARAMETER;
      if (ossl::EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1) return STATUS_INVALID_PARAMETER;
    }
  } else if (ossl::EVP_PKEY_is_a(pkey, "EC")) {
    // For elliptic curve keys the padding info and flags are not looked at.
    signature = ecdsa_der(pkey, pbSignature, cbSignature);
    if (signature.empty()) return STATUS_INVALID_SIGNATURE;
  } else {
    return STATUS_NOT_SUPPORTED;
  }
  static const unsigned char kNothing = 0;
  const int verdict = ossl::EVP_PKEY_verify(ctx.get(), signature.empty() ? &kNothing : signature.data(), signature.size(),
                                      cbHash != 0 ? pbHash : &kNothing, cbHash);
  // OpenSSL returns 0 for a mismatch and a negative number for other errors; only 1 counts as
  // valid.
  return verdict == 1 ? STATUS_SUCCESS : STATUS_INVALID_SIGNATURE;
}
