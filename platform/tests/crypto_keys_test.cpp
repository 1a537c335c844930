#include <gtest/gtest.h>
#include <mvktest/test_certs.h>
#include <win32/bcrypt.h>
#include <win32/errors.h>
#include <win32/wincrypt.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

#include "test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Counts up from first, wrapping after 255: Range(0x40, 12) gives 0x40 to 0x4b. The distinct bytes
// make a misplaced or swapped block visible.
Bytes Range(unsigned char first, size_t count) {
  Bytes bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(first + i);
  return bytes;
}

// AES-256-GCM of the whole message by OpenSSL directly: ciphertext followed by the tag.
Bytes ReferenceGcm(const Bytes& key, const Bytes& nonce, const Bytes& plain) {
  // No nonce length is set, so OpenSSL's GCM default of 12 bytes applies and the nonce must be
  // that long.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(plain.size() + 16);
  int n = 0, tail = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
  EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &tail);
  // The tag exists only once the final call has run. GCM output is as long as its input, so for
  // 100 bytes of plaintext the tag sits at offset 100 of 116.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

class GcmKey : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&aes_, BCRYPT_AES_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
    // The mode is set before the key is generated, so the key comes from a provider that is
    // already in GCM mode.
    ASSERT_EQ(BCryptSetProperty(aes_, BCRYPT_CHAINING_MODE, (PUCHAR)BCRYPT_CHAIN_MODE_GCM,
                                sizeof(BCRYPT_CHAIN_MODE_GCM), 0),
              STATUS_SUCCESS);
    // No memory is passed for the key object, so the library has to provide it. The last length is
    // 32 bytes, a 256-bit key.
    ASSERT_EQ(BCryptGenerateSymmetricKey(aes_, &key_, nullptr, 0, secret_.data(), 32, 0), STATUS_SUCCESS);
    info_.cbSize = sizeof(info_);
    info_.dwInfoVersion = BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO_VERSION;
    info_.pbNonce = nonce_.data();
    info_.cbNonce = 12;
    info_.pbMacContext = mac_;
    info_.cbMacContext = 16;
    info_.cbTag = 16;
  }
  void TearDown() override {
    // A test that destroys the key itself sets key_ to null, which keeps it from being destroyed
    // again here.
    if (key_ != nullptr) {
      EXPECT_EQ(BCryptDestroyKey(key_), STATUS_SUCCESS);
    }
    BCryptCloseAlgorithmProvider(aes_, 0);
  }

  // Runs the message through chained calls of the given sizes (the last one ends it).
  NTSTATUS Chain(bool encrypt, const Bytes& in, const std::vector<size_t>& pieces, Bytes& out, unsigned char* tag) {
    out.assign(in.size(), 0);
    // Assigning the flags, rather than adding to them, also drops an in-progress mark left by a
    // run that stopped halfway, so each run begins a new message.
    info_.dwFlags = BCRYPT_AUTH_MODE_CHAIN_CALLS_FLAG;
    info_.pbTag = nullptr;
    size_t at = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
      const bool last = i + 1 == pieces.size();
      // Without the chain flag the call ends the message and handles the tag: encryption writes
      // it, decryption compares it with the one given.
      if (last) {
        info_.dwFlags &= ~BCRYPT_AUTH_MODE_CHAIN_CALLS_FLAG;
        info_.pbTag = tag;
      }
      ULONG done = 0;
      auto* input = const_cast<PUCHAR>(in.data() + at);
      const NTSTATUS status =
          encrypt ? BCryptEncrypt(key_, input, pieces[i], &info_, iv_, 16, out.data() + at, pieces[i], &done, 0)
                  : BCryptDecrypt(key_, input, pieces[i], &info_, iv_, 16, out.data() + at, pieces[i], &done, 0);
      // On failure the rest of the pieces are skipped, and out keeps its full size with only part
      // of it meaningful.
      if (status != STATUS_SUCCESS) return status;
      EXPECT_EQ(done, pieces[i]);
      // Pieces of 16, 32, 48 and 4 start at offsets 0, 16, 48 and 96. Their sum has to equal the
      // input size.
      at += pieces[i];
    }
    return STATUS_SUCCESS;
  }

  BCRYPT_ALG_HANDLE aes_ = nullptr;
  BCRYPT_KEY_HANDLE key_ = nullptr;
  Bytes secret_ = Range(0, 32);
  Bytes nonce_ = Range(0x40, 12);
  unsigned char mac_[16] = {};
  unsigned char iv_[16] = {};
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info_{};
  unsigned char forge_ = 0;
};

}  // namespace

TEST_F(GcmKey, PropertiesOfTheAesProvider) {
  ULONG block = 0, written = 0;
  ASSERT_EQ(BCryptGetProperty(aes_, BCRYPT_BLOCK_LENGTH, (PUCHAR)&block, sizeof(block), &written, 0), STATUS_SUCCESS);
  EXPECT_EQ(block, 16u);
  BCRYPT_AUTH_TAG_LENGTHS_STRUCT tags{};
  ASSERT_EQ(BCryptGetProperty(aes_, BCRYPT_AUTH_TAG_LENGTH, (PUCHAR)&tags, sizeof(tags), &written, 0), STATUS_SUCCESS);
  EXPECT_EQ(written, sizeof(tags));
  EXPECT_EQ(tags.dwMinLength, 12u);
  EXPECT_EQ(tags.dwMaxLength, 16u);
  EXPECT_EQ(tags.dwIncrement, 1u);
  // The length is in bytes and includes the terminator: 15 characters and a zero, two bytes each,
  // make 32.
  EXPECT_EQ(BCryptSetProperty(aes_, BCRYPT_CHAINING_MODE, (PUCHAR)u"ChainingModeCBC", 32, 0), STATUS_NOT_SUPPORTED);
}

TEST_F(GcmKey, ChainedCallsMatchOneMessage) {
  const Bytes plain = Range(3, 100);
  const Bytes reference = ReferenceGcm(secret_, nonce_, plain);
  // Each split adds up to 100, and all pieces but the last are multiples of 16, as chained calls
  // require. The last piece may be partial.
  for (const std::vector<size_t>& pieces : {std::vector<size_t>{100}, {16, 32, 48, 4}, {96, 4}, {16, 16, 16, 16, 16, 16, 4}}) {
    Bytes cipher;
    unsigned char tag[16] = {};
    ASSERT_EQ(Chain(true, plain, pieces, cipher, tag), STATUS_SUCCESS);
    cipher.insert(cipher.end(), tag, tag + 16);
    EXPECT_EQ(cipher, reference) << pieces.size() << " pieces";
    // The closing call must clear the in-progress mark.
    EXPECT_EQ(info_.dwFlags & BCRYPT_AUTH_MODE_IN_PROGRESS_FLAG, 0u);

    Bytes back;
    // The reference is ciphertext plus tag, so dropping 16 of its 116 bytes leaves the ciphertext.
    // The tag for decryption is the one just produced above.
    const Bytes body(reference.begin(), reference.end() - 16);
    ASSERT_EQ(Chain(false, body, pieces, back, tag), STATUS_SUCCESS);
    EXPECT_EQ(back, plain);
  }
}

// A last call with nothing left and no output buffer still ends the message: the tag is made, and
// on decryption checked.
TEST_F(GcmKey, EmptyLastCallWithoutOutputEndsTheMessage) {
  for (const size_t size : {16u, 32u, 48u}) {
    const Bytes plain = Range(9, size);
    const Bytes reference = ReferenceGcm(secret_, nonce_, plain);
    for (const bool encrypt : {true, false}) {
      const Bytes in = encrypt ? plain : Bytes(reference.begin(), reference.end() - 16);
      Bytes out(size);
      unsigned char tag[16] = {};
      if (!encrypt) std::memcpy(tag, reference.data() + size, 16);
      info_.dwFlags = BCRYPT_AUTH_MODE_CHAIN_CALLS_FLAG;
      info_.pbTag = nullptr;
      ULONG done = 0;
      auto call = encrypt ? &BCryptEncrypt : &BCryptDecrypt;
      ASSERT_EQ(call(key_, const_cast<PUCHAR>(in.data()), static_cast<ULONG>(size), &info_, iv_, 16, out.data(),
                     static_cast<ULONG>(size), &done, 0),
                STATUS_SUCCESS);
      info_.dwFlags &= ~BCRYPT_AUTH_MODE_CHAIN_CALLS_FLAG;
      info_.pbTag = tag;
      if (!encrypt) tag[0] ^= forge_;
      const NTSTATUS last = call(key_, nullptr, 0, &info_, iv_, 16, nullptr, 0, &done, 0);
      EXPECT_EQ(info_.dwFlags & BCRYPT_AUTH_MODE_IN_PROGRESS_FLAG, 0u) << size;
      if (encrypt) {
        ASSERT_EQ(last, STATUS_SUCCESS) << size;
        EXPECT_EQ(Bytes(tag, tag + 16), Bytes(reference.begin() + size, reference.end())) << size;
        EXPECT_EQ(out, Bytes(reference.begin(), reference.end() - 16)) << size;
      } else {
        EXPECT_EQ(last, forge_ == 0 ? STATUS_SUCCESS : STATUS_AUTH_TAG_MISMATCH) << size;
        EXPECT_EQ(out, plain) << size;
      }
    }
    forge_ ^= 1;  // every other size checks that a wrong tag is refused
  }
}

// OpenSSL counts in int: a call of more than 2 GiB passes in pieces and stays one message.
TEST_F(GcmKey, CallsLargerThanTwoGibibytes) {
  const size_t size = (size_t{1} << 31) + 40;
  Bytes data(size, 0x5a);
  data[size - 1] = 0x11;
  unsigned char tag[16] = {};
  info_.dwFlags = 0;
  info_.pbTag = tag;
  ULONG done = 0;
  ASSERT_EQ(BCryptEncrypt(key_, data.data(), static_cast<ULONG>(size), &info_, nullptr, 0, data.data(),
                          static_cast<ULONG>(size), &done, 0),
            STATUS_SUCCESS);
  EXPECT_EQ(done, size);
  // OpenSSL itself decrypts it in pieces of its own and checks the tag.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, secret_.data(), nonce_.data()), 1);
  for (size_t at = 0; at < size;) {
    const size_t piece = std::min<size_t>(size - at, 700u << 20);
    int n = 0;
    ASSERT_EQ(EVP_DecryptUpdate(ctx, data.data() + at, &n, data.data() + at, static_cast<int>(piece)), 1);
    at += piece;
  }
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag);
  int tail = 0;
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx, data.data(), &tail), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(data[size - 1], 0x11);
  EXPECT_EQ(data[size / 2], 0x5a);
  EXPECT_EQ(data[(size_t{1} << 31) + 1], 0x5a);
}

TEST_F(GcmKey, RefusalsOfChainedCalls) {
  const Bytes plain = Range(0, 40);
  Bytes out;
  unsigned char tag[16] = {};
  // A chained call that is not whole blocks.
  EXPECT_EQ(Chain(true, plain, {20, 20}, out, tag), STATUS_INVALID_BUFFER_SIZE);
  // A wrong tag on the last call.
  ASSERT_EQ(Chain(true, plain, {32, 8}, out, tag), STATUS_SUCCESS);
  // A single wrong bit in the tag must be noticed both with chained calls and with one call for
  // the whole message.
  tag[15] ^= 1;
  Bytes back;
  EXPECT_EQ(Chain(false, out, {32, 8}, back, tag), STATUS_AUTH_TAG_MISMATCH);
  EXPECT_EQ(Chain(false, out, {40}, back, tag), STATUS_AUTH_TAG_MISMATCH);
  // A destroyed key is no key.
  ASSERT_EQ(BCryptDestroyKey(key_), STATUS_SUCCESS);
  ULONG done = 0;
  // The lengths are zero, so the dead handle is what the call has to object to.
  EXPECT_EQ(BCryptEncrypt(key_, out.data(), 0, &info_, nullptr, 0, out.data(), 0, &done, 0), STATUS_INVALID_HANDLE);
  EXPECT_EQ(BCryptDestroyKey(key_), STATUS_INVALID_HANDLE);
  // Tells TearDown that there is no key left to destroy.
  key_ = nullptr;
}

TEST(CngDerivation, Pbkdf2HmacSha512Vector) {
  BCRYPT_ALG_HANDLE prf = nullptr;
  ASSERT_EQ(BCryptOpenAlgorithmProvider(&prf, BCRYPT_SHA512_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG),
            STATUS_SUCCESS);
  Bytes salt = Range(0x00, 32), password = Range(0x20, 32), out(32);
  ASSERT_EQ(BCryptDeriveKeyPBKDF2(prf, password.data(), 32, salt.data(), 32, 10000, out.data(), 32, 0), STATUS_SUCCESS);
  const Bytes expected = {0x6B, 0xCA, 0x5E, 0xF5, 0xB1, 0xB9, 0x8B, 0xEE, 0xEE, 0x59, 0xF3, 0xB4, 0x51, 0x4D, 0xEE, 0x33,
                          0x84, 0x2E, 0x94, 0x76, 0x8B, 0x46, 0xBF, 0xC1, 0x99, 0x32, 0x1F, 0x9D, 0x1F, 0xD6, 0x81, 0x1F};
  EXPECT_EQ(out, expected);
  BCRYPT_ALG_HANDLE plain = nullptr;
  ASSERT_EQ(BCryptOpenAlgorithmProvider(&plain, BCRYPT_SHA512_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
  // PBKDF2 runs on a keyed hash, so a provider opened without the HMAC flag is refused even though
  // the other arguments are valid.
  EXPECT_EQ(BCryptDeriveKeyPBKDF2(plain, password.data(), 32, salt.data(), 32, 1, out.data(), 32, 0),
            STATUS_INVALID_PARAMETER);
  BCryptCloseAlgorithmProvider(plain, 0);
  BCryptCloseAlgorithmProvider(prf, 0);
}

TEST(CngRandom, ProvidersAndFipsFlag) {
  Bytes a(64), b(64);
  ASSERT_EQ(BCryptGenRandom(nullptr, a.data(), 64, BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_SUCCESS);
  BCRYPT_ALG_HANDLE rng = nullptr;
  ASSERT_EQ(BCryptOpenAlgorithmProvider(&rng, BCRYPT_RNG_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
  ASSERT_EQ(BCryptGenRandom(rng, b.data(), 64, 0), STATUS_SUCCESS);
  // Two independent draws of 64 bytes coincide with a chance of 2^-512, so equal buffers mean that
  // one was not filled properly.
  EXPECT_NE(a, b);
  // A null provider is accepted only together with the system-preferred flag used above.
  EXPECT_EQ(BCryptGenRandom(nullptr, a.data(), 64, 0), STATUS_INVALID_HANDLE);
  BCryptCloseAlgorithmProvider(rng, 0);

  // Starting from a nonzero value means that a call which wrote nothing would read as enabled and
  // fail on a host with FIPS mode off.
  BOOLEAN fips = 7;
  ASSERT_EQ(BCryptGetFipsAlgorithmMode(&fips), STATUS_SUCCESS);
  // rfind with position 0 tests whether the text starts with "1", so a trailing newline does not
  // matter.
  EXPECT_EQ(fips != 0, mvktest::ReadText("/proc/sys/crypto/fips_enabled").rfind("1", 0) == 0);
}

TEST(CryptoApi, PemToDerAndCertificateFields) {
  test::TempDir dir;
  const auto cert = mvktest::MakeCert(dir.path(), "rsa", "rsa", "sha256");
  DWORD size = 0;
  // A null buffer asks for the decoded size, which the next calls use for an undersized and then
  // an exact buffer.
  ASSERT_TRUE(CryptStringToBinaryA(cert.pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr));
  Bytes der(size);
  DWORD small = size - 1;
  EXPECT_FALSE(CryptStringToBinaryA(cert.pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &small, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  ASSERT_TRUE(CryptStringToBinaryA(cert.pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr));
  mvktest::Shell("openssl x509 -in " + dir.path() + "/rsa.pem -outform DER -out " + dir.path() + "/rsa.der");
  EXPECT_EQ(der, mvktest::ReadBytes(dir.path() + "/rsa.der"));

  // One text without a header, one with '$', which is not a base64 character, and one whose body
  // is valid but has no END line.
  for (const char* bad : {"no header at all", "-----BEGIN CERTIFICATE-----\nA$==\n-----END CERTIFICATE-----\n",
                          "-----BEGIN CERTIFICATE-----\nQUJD\n"}) {
    EXPECT_FALSE(CryptStringToBinaryA(bad, 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) << bad;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
  }

  PCCERT_CONTEXT context = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  ASSERT_NE(context, nullptr);
  // The object identifiers stand for SHA-256 with RSA as the signature algorithm, and for a plain
  // RSA key below.
  EXPECT_STREQ(context->pCertInfo->SignatureAlgorithm.pszObjId, "1.2.840.113549.1.1.11");
  EXPECT_STREQ(context->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId, "1.2.840.113549.1.1.1");
  EXPECT_EQ(context->cbCertEncoded, der.size());
  EXPECT_TRUE(CertFreeCertificateContext(context));

  // The outer DER length now promises one byte more than is there, so the certificate cannot be
  // parsed.
  Bytes cut(der.begin(), der.end() - 1);
  EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING, cut.data(), static_cast<DWORD>(cut.size())), nullptr);
  EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_BADTAG);
}

TEST(CryptoApi, VerifySignaturesWithCertificateKeys) {
  test::TempDir dir;
  Bytes hash(32);
  // An arbitrary pattern will do, since signing and verifying take the hash as given and never see
  // a message.
  for (size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<unsigned char>(i * 7);

  // Describes one kind of key and padding. A null name pairs with an empty digest: the signed
  // block then carries the bare hash without a DigestInfo around it.
  struct Case {
    const char* kind;
    const char* name;  // padding algorithm
    std::string digest;  // what the signer puts in the DigestInfo
  };
  for (const Case& c : {Case{"rsa", "SHA256", "sha256"}, Case{"rsa", nullptr, ""}, Case{"ec", nullptr, ""}}) {
    SCOPED_TRACE(std::string(c.kind) + " " + (c.name ? c.name : "none"));
    const auto cert = mvktest::MakeCert(dir.path(), c.kind, c.kind, "sha256");
    DWORD size = 0;
    ASSERT_TRUE(CryptStringToBinaryA(cert.pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr));
    Bytes der(size);
    ASSERT_TRUE(CryptStringToBinaryA(cert.pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr));
    PCCERT_CONTEXT context = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size);
    ASSERT_NE(context, nullptr);
    BCRYPT_KEY_HANDLE key = nullptr;
    ASSERT_TRUE(CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, &context->pCertInfo->SubjectPublicKeyInfo, 0, nullptr, &key));

    Bytes signature = mvktest::SignHash(dir.path(), cert.key, hash, c.digest);
    // CNG expects an ECDSA signature as r and s side by side at a fixed width, here 32 bytes each,
    // instead of a DER sequence.
    if (std::string(c.kind) == "ec") signature = mvktest::EcdsaRaw(signature, 32);
    BCRYPT_PKCS1_PADDING_INFO padding{c.name ? (c.name == std::string("SHA256") ? BCRYPT_SHA256_ALGORITHM : nullptr) : nullptr};
    // The PKCS#1 padding arguments are passed for the EC key as well, and verification has to
    // succeed with them there too.
    EXPECT_EQ(BCryptVerifySignature(key, &padding, hash.data(), 32, signature.data(), static_cast<ULONG>(signature.size()),
                                    BCRYPT_PAD_PKCS1),
              STATUS_SUCCESS);
    // Flipping one bit in the middle keeps the length right, so the refusal must come from the
    // signature check itself.
    signature[signature.size() / 2] ^= 0x10;
    EXPECT_EQ(BCryptVerifySignature(key, &padding, hash.data(), 32, signature.data(), static_cast<ULONG>(signature.size()),
                                    BCRYPT_PAD_PKCS1),
              STATUS_INVALID_SIGNATURE);
    EXPECT_EQ(BCryptDestroyKey(key), STATUS_SUCCESS);
    EXPECT_TRUE(CertFreeCertificateContext(context));
  }
}

namespace {

// Returns the protected blob, or an empty vector if the call failed. The library allocates the
// output, so it is copied and then released with LocalFree.
Bytes Protect(const Bytes& plain, DATA_BLOB* entropy = nullptr) {
  DATA_BLOB in{static_cast<DWORD>(plain.size()), const_cast<BYTE*>(plain.data())}, out{};
  if (!CryptProtectData(&in, nullptr, entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) return {};
  Bytes blob(out.pbData, out.pbData + out.cbData);
  LocalFree(out.pbData);
  return blob;
}

// The plaintext, or the last error as text.
std::string Unprotect(const Bytes& blob, DATA_BLOB* entropy = nullptr) {
  DATA_BLOB in{static_cast<DWORD>(blob.size()), const_cast<BYTE*>(blob.data())}, out{};
  if (!CryptUnprotectData(&in, nullptr, entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return "error " + std::to_string(GetLastError());
  std::string plain(out.pbData, out.pbData + out.cbData);
  LocalFree(out.pbData);
  return plain;
}

}  // namespace

TEST(Dpapi, RoundTripDamageAndTheKeyFile) {
  mvktest::TempDir dir("mvkplatform", true);
  const Bytes plain = {'s', 'e', 'c', 'r', 'e', 't'};
  const Bytes blob = Protect(plain);
  ASSERT_FALSE(blob.empty());
  EXPECT_NE(Protect(plain), blob);  // a fresh nonce each time
  EXPECT_EQ(Unprotect(blob), "secret");
  EXPECT_EQ(std::string(blob.begin(), blob.end()).find("secret"), std::string::npos);

  const std::string invalid = "error " + std::to_string(ERROR_INVALID_PARAMETER);
  // One flipped bit at the start, further in or in the last byte must be enough to have the blob
  // refused.
  for (size_t at : {size_t{0}, size_t{4}, size_t{30}, blob.size() - 1}) {
    Bytes damaged = blob;
    damaged[at] ^= 0x01;
    // A changed key id names a key that is not ours.
    const bool id = at >= 5 && at < 21;
    EXPECT_EQ(Unprotect(damaged), id ? "error " + std::to_string(NTE_BAD_KEY_STATE) : invalid) << at;
  }
  EXPECT_EQ(Unprotect(Bytes(blob.begin(), blob.end() - 1)), invalid);
  // The key id takes up bytes 5 to 20, so 20 bytes end just before its last one.
  EXPECT_EQ(Unprotect(Bytes(blob.begin(), blob.begin() + 20)), invalid);

  unsigned char salt[] = {1, 2, 3};
  DATA_BLOB entropy{3, salt};
  // The entropy is not stored in a usable form: the same bytes must be given again, and leaving
  // them out looks the same as a damaged blob.
  const Bytes salted = Protect(plain, &entropy);
  EXPECT_EQ(Unprotect(salted, &entropy), "secret");
  EXPECT_EQ(Unprotect(salted), invalid);

  struct stat st {};
  const std::string key = dir / "state/dpapi/masterkey";
  // lstat does not follow links, so the mode and size checked are those of the entry itself. The
  // key must be readable by its owner alone, in a directory closed to others.
  ASSERT_EQ(::lstat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::lstat((dir / "state/dpapi").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Dpapi, AnotherUserCannotUnprotect) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a check as a second user";
  mvktest::TempDir dir("mvkplatform", true);
  const Bytes blob = Protect({'k', 'e', 'y'});
  ASSERT_FALSE(blob.empty());
  const std::string home = dir / "home";
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  // The second user needs a home it can write to, because it creates a key of its own there.
  ASSERT_EQ(::chown(home.c_str(), mvktest::kOtherUid, mvktest::kOtherUid), 0);
  // Each step returns its own code, 10 to 13, so the value compared below tells which one failed.
  const int code = test::InChild([&] {
    if (!test::BecomeNobody()) return 10;
    ::setenv("HOME", home.c_str(), 1);
    // Root's key file is not readable, and the user's own key is another key.
    if (::open((dir / "state/dpapi/masterkey").c_str(), O_RDONLY) >= 0) return 11;
    if (Unprotect(blob) != "error " + std::to_string(NTE_BAD_KEY_STATE)) return 12;
    const Bytes own = Protect({'x'});
    // A round trip with the user's own key shows that protection works for this user, so the
    // refusal above is due to the foreign key and not to a broken setup.
    if (own.empty() || Unprotect(own) != "x") return 13;
    return 0;
  });
  EXPECT_EQ(code, 0);
  // The first user's blob must still open after the second user has made a key.
  EXPECT_EQ(Unprotect(blob), "key");
}
