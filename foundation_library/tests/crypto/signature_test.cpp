/*
 * Checks a signature over a ready-made hash against the public key in a PEM certificate. Each test
 * makes its certificate and key in a temporary folder, signs the fixture's hash and passes all
 * three parts to Verify. A signature that doesn't match gives false, while input that can't be
 * checked at all throws with a status code.
 */
#include <gtest/gtest.h>
#include <mvkfl/crypto/signature.h>
#include <mvktest/error_of.h>
#include <mvktest/temp_dir.h>
#include <mvktest/test_certs.h>

#include <stdexcept>
#include <string>
#include <vector>

using mvkfl::crypto::signature::detail::Verify;
using mvktest::ErrorOf;
using Bytes = std::vector<unsigned char>;

namespace {

class SignatureTest : public ::testing::Test {
 protected:
  std::string dir() const { return folder_.path().string(); }
  mvktest::TempDir folder_{"mvkfl-sig"};
  // 32 bytes, the length of a SHA-256 value, running from 0xA0 to 0xBF. They need not be the hash
  // of anything, since signing and verifying take them as they are.
  Bytes hash_ = [] {
    Bytes h(32);
    for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<unsigned char>(0xA0 ^ i);
    return h;
  }();
};

}  // namespace

TEST_F(SignatureTest, RsaSha256Certificate) {
  const auto cert = mvktest::MakeCert(dir(), "rsa", "rsa", "sha256");
  Bytes signature = mvktest::SignHash(dir(), cert.key, hash_, "sha256");
  EXPECT_TRUE(Verify(cert.pem, hash_, signature));
  // One flipped bit must turn the verdict to false without an exception.
  signature[10] ^= 0x01;
  EXPECT_FALSE(Verify(cert.pem, hash_, signature));
  // A hash of the wrong length for SHA-256 is not a verdict but a failure.
  EXPECT_EQ(ErrorOf<std::runtime_error>([&] { Verify(cert.pem, Bytes(31, 1), signature); }),
            "Failed to verify signature : C000000D");
}

TEST_F(SignatureTest, EcdsaP256Certificate) {
  const auto cert = mvktest::MakeCert(dir(), "ec", "ec", "sha256");
  // OpenSSL writes ECDSA signatures as DER, while CNG expects r and s side by side, here 32 bytes
  // each and 64 in all.
  Bytes signature = mvktest::EcdsaRaw(mvktest::SignHash(dir(), cert.key, hash_, ""), 32);
  EXPECT_TRUE(Verify(cert.pem, hash_, signature));
  // Index 40 lies in s, which fills bytes 32 to 63.
  signature[40] ^= 0x01;
  EXPECT_FALSE(Verify(cert.pem, hash_, signature));
  // A signature of impossible length counts as a mismatch and gives false, unlike a hash of the
  // wrong length with the RSA certificate.
  EXPECT_FALSE(Verify(cert.pem, hash_, Bytes(10, 1)));
}

TEST_F(SignatureTest, OtherSignatureAlgorithmGivesNoPaddingName) {
  // Signed by its issuer with SHA-384: the key is checked with PKCS #1 over the bare hash.
  const auto cert = mvktest::MakeCert(dir(), "rsa384", "rsa", "sha384");
  // The certificate's own signature algorithm decides the padding. A signature that names SHA-256
  // in its padding is therefore refused here, although the same kind passes with the SHA-256
  // certificate.
  EXPECT_FALSE(Verify(cert.pem, hash_, mvktest::SignHash(dir(), cert.key, hash_, "sha256")));
  EXPECT_TRUE(Verify(cert.pem, hash_, mvktest::SignHash(dir(), cert.key, hash_, "")));
}

TEST_F(SignatureTest, FailureTexts) {
  struct Case {
    std::string pem;
    const char* text;
  } cases[] = {
      {"no certificate here", "Unable to determine buffer size required for certificate : 0000000D"},
      {"-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n",
       "Unable to determine buffer size required for certificate : 0000000D"},
      {"-----BEGIN CERTIFICATE-----\nQUJDREVG\n-----END CERTIFICATE-----\n",
       "Failed to create CertificateContext, Invalid raw certificate data : 8009310B"},
  };
  // Every case fails before the signature is looked at, so a single byte will do. The first two
  // stop while the PEM text is decoded, the third when the decoded bytes are read as a
  // certificate.
  for (const Case& c : cases) EXPECT_EQ(ErrorOf<std::runtime_error>([&] { Verify(c.pem, hash_, {1}); }), c.text) << c.pem;

  // A key type that CNG's signature check here does not take.
  mvktest::Shell("openssl req -x509 -newkey ed25519 -nodes -keyout " + dir() + "/ed.key -out " + dir() +
                 "/ed.pem -days 2 -subj /CN=ed");
  // The certificate itself is valid, so the failure comes one step later, at the import of its
  // key. 80090008 is NTE_BAD_ALGID.
  EXPECT_EQ(ErrorOf<std::runtime_error>([&] { Verify(mvktest::ReadText(dir() + "/ed.pem"), hash_, {1}); }),
            "Failed to extract public key from certificate : 80090008");
}
