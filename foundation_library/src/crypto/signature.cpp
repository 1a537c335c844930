/*
 * Checks a signature over an already computed hash against the public key in a PEM certificate.
 * The text is decoded to DER, the DER becomes a certificate context, the key is imported from it,
 * and BCrypt gives the verdict. A mismatch is an ordinary false, while a failing step is thrown
 * with its error code.
 */
#include <mvkfl/crypto/signature.h>
#include <mvkfl/string/string.h>

#include <win32/windows.h>

#include <cstring>
#include <stdexcept>

namespace mvkfl::crypto {

namespace {

[[noreturn]] void FailLastError(const char* format) {
  // The format needs one 32-bit hex placeholder. Call this straight after the failed function,
  // since another API call may overwrite the last error.
  throw std::runtime_error(mvkfl::string::Format(format, GetLastError()));
}

// Released on every path.
struct Held {
  PCCERT_CONTEXT certificate = nullptr;
  BCRYPT_KEY_HANDLE key = nullptr;
  ~Held() {
    if (key != nullptr) BCryptDestroyKey(key);
    if (certificate != nullptr) CertFreeCertificateContext(certificate);
  }
};

// The padding's algorithm name, from the algorithm the certificate's issuer signed it with.
LPCWSTR PaddingAlgorithm(const char* oid) {
  if (oid == nullptr) return nullptr;
  if (std::strcmp(oid, "1.2.840.10045.4.3.2") == 0) return u"ECDSA_P256";
  if (std::strcmp(oid, "1.2.840.113549.1.1.11") == 0) return BCRYPT_SHA256_ALGORITHM;
  return nullptr;
}

}  // namespace

namespace detail {

std::vector<unsigned char> PemToDer(const std::string& pem) {
  // Without a buffer this call only reports the size needed; the second call gets that size as its
  // capacity. The flag expects BEGIN and END lines around the base64 text.
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
    FailLastError("Unable to determine buffer size required for certificate : %08X");
  std::vector<unsigned char> der(size, 0);
  if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr))
    FailLastError("Unable to convert pem certificate to DER encoded bytes : %08X");
  return der;
}

}  // namespace detail

namespace signature::detail {

bool Verify(const std::string& pemCertificate, const std::vector<unsigned char>& hash,
            const std::vector<unsigned char>& signature) {
  const std::vector<unsigned char> der = crypto::detail::PemToDer(pemCertificate);
  Held held;
  held.certificate = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  if (held.certificate == nullptr) FailLastError("Failed to create CertificateContext, Invalid raw certificate data : %08X");
  if (!CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, &held.certificate->pCertInfo->SubjectPublicKeyInfo, 0, nullptr,
                                   &held.key)) {
    // Keeps Held from destroying a handle the failed import did not produce. The assignment leaves
    // the last error untouched for the throw.
    held.key = nullptr;
    FailLastError("Failed to extract public key from certificate : %08X");
  }
  BCRYPT_PKCS1_PADDING_INFO padding{PaddingAlgorithm(held.certificate->pCertInfo->SignatureAlgorithm.pszObjId)};
  const NTSTATUS status = BCryptVerifySignature(held.key, &padding, const_cast<PUCHAR>(hash.data()),
                                                static_cast<ULONG>(hash.size()), const_cast<PUCHAR>(signature.data()),
                                                static_cast<ULONG>(signature.size()), BCRYPT_PAD_PKCS1);
  if (status == STATUS_SUCCESS) return true;
  // Only this status means a mismatch; another one, such as for a bad parameter, gives no verdict
  // on the signature and is thrown.
  if (status == STATUS_INVALID_SIGNATURE) return false;
  throw std::runtime_error(mvkfl::string::Format("Failed to verify signature : %08X", status));
}

}  // namespace signature::detail

}  // namespace mvkfl::crypto
