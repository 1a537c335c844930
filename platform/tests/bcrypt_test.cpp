/*
 * Exercises the CNG provider and hash calls: opening and closing algorithm handles, reading
 * properties, and an HMAC run from creation to destruction. Handles are used after their release,
 * and unrelated pointers are passed as handles, to pin down that both are reported as invalid.
 * Loading of OpenSSL is checked in a spawned program whose exit code names the step that failed.
 */
#include <gtest/gtest.h>
#include <win32/bcrypt.h>

#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

extern char** environ;

namespace {

std::string Hex(const std::vector<unsigned char>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  // The high four bits give the first digit and the low four the second: 0x5b becomes '5' and then
  // 'b'.
  for (unsigned char b : bytes) text += {digits[b >> 4], digits[b & 15]};
  return text;
}

// Reads a property that is exactly one ULONG wide. EXPECT does not stop the test, so after a
// failed read the caller still gets a value, 0 if the call wrote nothing.
ULONG Property(BCRYPT_HANDLE handle, LPCWSTR name) {
  ULONG value = 0, written = 0;
  EXPECT_EQ(BCryptGetProperty(handle, name, reinterpret_cast<PUCHAR>(&value), sizeof(value), &written, 0),
            STATUS_SUCCESS);
  EXPECT_EQ(written, sizeof(value));
  return value;
}

}  // namespace

// A process that links only the stand-in maps OpenSSL at its first cryptographic call, and the
// call works (this test program itself links OpenSSL, so the check runs in a program of its own).
TEST(BCryptProvider, OpenSslIsLoadedOnFirstUse) {
  // posix_spawn does not search PATH, so the macro has to give a usable path. The null entry ends
  // the argument list.
  char* argv[] = {const_cast<char*>(MVK_OPENSSL_ON_FIRST_USE), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: mapped at start, 2: no provider, 3: not mapped after the first call, "
                                       "4-5: hash failed, 6: wrong digest";
}

TEST(BCryptProvider, OpenRefusals) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  EXPECT_EQ(BCryptOpenAlgorithmProvider(&alg, u"NOPE", nullptr, 0), STATUS_NOT_FOUND);
  // Algorithm names have to match exactly; a near spelling is as unknown as a made-up one.
  EXPECT_EQ(BCryptOpenAlgorithmProvider(&alg, u"sha-256", nullptr, 0), STATUS_NOT_FOUND);
  EXPECT_EQ(BCryptOpenAlgorithmProvider(&alg, BCRYPT_MD5_ALGORITHM, u"Other Provider", 0), STATUS_NOT_FOUND);
  // The HMAC flag only makes sense for a hash algorithm, so combining it with AES is a bad
  // parameter rather than an unknown name.
  EXPECT_EQ(BCryptOpenAlgorithmProvider(&alg, BCRYPT_AES_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(BCryptOpenAlgorithmProvider(&alg, BCRYPT_MD5_ALGORITHM, nullptr, 0x1000), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(BCryptOpenAlgorithmProvider(nullptr, BCRYPT_MD5_ALGORITHM, nullptr, 0), STATUS_INVALID_PARAMETER);

  ASSERT_EQ(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA1_ALGORITHM, MS_PRIMITIVE_PROVIDER, 0), STATUS_SUCCESS);
  EXPECT_EQ(BCryptCloseAlgorithmProvider(alg, 0), STATUS_SUCCESS);
  // The first close ends the handle, so a second one must be recognised as stale. The address of a
  // plain int below must be turned down in the same way.
  EXPECT_EQ(BCryptCloseAlgorithmProvider(alg, 0), STATUS_INVALID_HANDLE);
  int other = 0;
  EXPECT_EQ(BCryptCloseAlgorithmProvider(&other, 0), STATUS_INVALID_HANDLE);
}

TEST(BCryptProvider, Properties) {
  BCRYPT_ALG_HANDLE alg = nullptr, rng = nullptr;
  ASSERT_EQ(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA384_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
  ASSERT_EQ(BCryptOpenAlgorithmProvider(&rng, BCRYPT_RNG_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
  // SHA-384 yields 384 bits, which is 48 bytes.
  EXPECT_EQ(Property(alg, BCRYPT_HASH_LENGTH), 48u);
  EXPECT_GT(Property(alg, BCRYPT_OBJECT_LENGTH), 0u);

  ULONG value = 0, written = 0;
  // A null output buffer asks for the size alone and counts as success.
  EXPECT_EQ(BCryptGetProperty(alg, BCRYPT_HASH_LENGTH, nullptr, 0, &written, 0), STATUS_SUCCESS);
  EXPECT_EQ(written, 4u);
  written = 0;
  // Three bytes cannot hold a four-byte ULONG. The needed size is still reported, and written was
  // set to 0 beforehand so that the 4 must come from this call.
  EXPECT_EQ(BCryptGetProperty(alg, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&value), 3, &written, 0),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(written, 4u);
  EXPECT_EQ(BCryptGetProperty(alg, u"NoSuchProperty", reinterpret_cast<PUCHAR>(&value), 4, &written, 0),
            STATUS_NOT_SUPPORTED);
  // A random number generator produces no digest, so it has no hash length to report.
  EXPECT_EQ(BCryptGetProperty(rng, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&value), 4, &written, 0),
            STATUS_NOT_SUPPORTED);
  EXPECT_EQ(BCryptCloseAlgorithmProvider(alg, 0), STATUS_SUCCESS);
  EXPECT_EQ(BCryptGetProperty(alg, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&value), 4, &written, 0),
            STATUS_INVALID_HANDLE);
  EXPECT_EQ(BCryptCloseAlgorithmProvider(rng, 0), STATUS_SUCCESS);
}

TEST(BCryptHash, HmacWithSecretAndLifecycle) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  ASSERT_EQ(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG),
            STATUS_SUCCESS);
  // The caller supplies the memory for the hash object, so this vector must stay alive and keep
  // its size until the hash is destroyed.
  std::vector<unsigned char> object(Property(alg, BCRYPT_OBJECT_LENGTH));
  std::string key = "Jefe", data = "what do ya want for nothing?";
  BCRYPT_HASH_HANDLE hash = nullptr;
  // One byte less than the reported object length is refused, which shows that the property is the
  // true minimum.
  EXPECT_EQ(BCryptCreateHash(alg, &hash, object.data(), static_cast<ULONG>(object.size() - 1),
                             reinterpret_cast<PUCHAR>(key.data()), 4, 0),
            STATUS_BUFFER_TOO_SMALL);
  ASSERT_EQ(BCryptCreateHash(alg, &hash, object.data(), static_cast<ULONG>(object.size()),
                             reinterpret_cast<PUCHAR>(key.data()), 4, 0),
            STATUS_SUCCESS);
  ASSERT_EQ(BCryptHashData(hash, reinterpret_cast<PUCHAR>(data.data()), static_cast<ULONG>(data.size()), 0),
            STATUS_SUCCESS);
  std::vector<unsigned char> out(32);
  // The output length must equal the digest length. The refusal leaves the hash unfinished, so the
  // same handle still gives the right digest on the next line.
  EXPECT_EQ(BCryptFinishHash(hash, out.data(), 31, 0), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(BCryptFinishHash(hash, out.data(), 32, 0), STATUS_SUCCESS);
  // A widely published HMAC-SHA-256 test vector for this key and message.
  EXPECT_EQ(Hex(out), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A finished hash takes no more data and cannot be finished twice, yet its handle still has to
  // be destroyed, exactly once.
  EXPECT_EQ(BCryptHashData(hash, reinterpret_cast<PUCHAR>(data.data()), 1, 0), STATUS_INVALID_HANDLE);
  EXPECT_EQ(BCryptFinishHash(hash, out.data(), 32, 0), STATUS_INVALID_HANDLE);
  EXPECT_EQ(BCryptDestroyHash(hash), STATUS_SUCCESS);
  EXPECT_EQ(BCryptDestroyHash(hash), STATUS_INVALID_HANDLE);
  EXPECT_EQ(BCryptHashData(hash, nullptr, 0, 0), STATUS_INVALID_HANDLE);

  // A hash needs a hash provider.
  BCRYPT_ALG_HANDLE aes = nullptr;
  ASSERT_EQ(BCryptOpenAlgorithmProvider(&aes, BCRYPT_AES_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(BCryptCreateHash(aes, &hash, nullptr, 0, nullptr, 0, 0), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(BCryptCreateHash(&object, &hash, nullptr, 0, nullptr, 0, 0), STATUS_INVALID_HANDLE);
  EXPECT_EQ(BCryptCloseAlgorithmProvider(aes, 0), STATUS_SUCCESS);
  EXPECT_EQ(BCryptCloseAlgorithmProvider(alg, 0), STATUS_SUCCESS);
}
