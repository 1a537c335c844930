// CryptoAPI certificates over OpenSSL: PEM text to DER, certificate contexts, public keys for CNG.
#include <win32/errors.h>
#include <win32/wincrypt.h>

#include "bcrypt_objects.h"
#include "openssl.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace win32::bcrypt;

// Gives the six-bit value of one Base64 character, 'b' being 27, and -1 for all others. The caller
// must deal with '=' and blanks first, since they also give -1.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Base64 with line breaks and spaces between the groups; '=' only as padding at the end.
bool decode_base64(std::string_view text, std::vector<unsigned char>& out) {
  out.clear();
  unsigned bits = 0;
  int count = 0;
  int padding = 0;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    // Padding is only counted here. The check after the loop decides whether the number fits, and
    // a Base64 character after the first '=' ends the decoding with false.
    if (c == '=') {
      ++padding;
      continue;
    }
    const int value = base64_value(c);
    if (value < 0 || padding != 0) return false;
    bits = (bits << 6) | static_cast<unsigned>(value);
    // Four characters make 24 bits, which is three bytes. "TWFu" has the values 19, 22, 5 and 46,
    // so bits becomes 0x4D616E and the bytes 4D 61 6E are appended.
    if (++count == 4) {
      out.push_back(static_cast<unsigned char>(bits >> 16));
      out.push_back(static_cast<unsigned char>(bits >> 8));
      out.push_back(static_cast<unsigned char>(bits));
      bits = 0;
      count = 0;
    }
  }
  // One leftover character carries six bits, too few for a byte. Padding may be left out, but when
  // present it must fill the last group: two characters with "==" or three with "=".
  if (count == 1 || padding > 2 || (padding != 0 && count + padding != 4)) return false;
  // Two characters hold 12 bits, of which the low four are filler: "TQ==" gives 0x4D0, and the
  // shift leaves 4D.
  if (count == 2) out.push_back(static_cast<unsigned char>(bits >> 4));
  // Three characters hold 18 bits, of which the low two are filler: "TWE=" gives 0x13584, from
  // which 4D and 61 are taken.
  if (count == 3) {
    out.push_back(static_cast<unsigned char>(bits >> 10));
    out.push_back(static_cast<unsigned char>(bits >> 2));
  }
  // Text with nothing to decode counts as a failure, so a successful result has at least one byte.
  return !out.empty();
}

// The Base64 body between "-----BEGIN <label>-----" and the matching "-----END <label>-----".
bool pem_body(std::string_view text, std::string_view& body) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  // Text ahead of the first marker is passed over, and only this first block is considered.
  const size_t begin = text.find(kBegin);
  if (begin == std::string_view::npos) return false;
  const size_t label_start = begin + kBegin.size();
  const size_t label_end = text.find(kDashes, label_start);
  if (label_end == std::string_view::npos) return false;
  const std::string_view label = text.substr(label_start, label_end - label_start);
  // A line break in the label means that the dashes found belong to a later line and the BEGIN
  // line itself was never closed.
  if (label.find_first_of("\r\n") != std::string_view::npos) return false;
  const size_t body_start = label_end + kDashes.size();
  // The end line is built from the label just read, so a block that opens with one label cannot be
  // closed by another.
  const std::string end_line = "-----END " + std::string(label) + "-----";
  const size_t body_end = text.find(end_line, body_start);
  if (body_end == std::string_view::npos) return false;
  // The body is a view into the caller's text and lasts only as long as that text. Its line breaks
  // stay in, since decode_base64 skips them.
  body = text.substr(body_start, body_end - body_start);
  return true;
}

// One allocation holds the context, its info and copies of every byte they point at.
struct Certificate {
  // The context points at info, and info points into the vectors and strings below. Once those
  // pointers are set, the record must stay at its address and its members must not be changed, or
  // callers are left with dangling pointers.
  CERT_CONTEXT context{};
  CERT_INFO info{};
  std::vector<unsigned char> encoded;
  std::vector<unsigned char> serial;
  std::string signature_oid;
  std::vector<unsigned char> signature_parameters;
  std::vector<unsigned char> issuer;
  std::vector<unsigned char> subject;
  std::string key_oid;
  std::vector<unsigned char> key_parameters;
  std::vector<unsigned char> key_bits;
};

// The last argument asks for dotted numbers instead of a name. OBJ_obj2txt returns the full length
// even when it had to cut the text, so a length of 128 or more is treated as a failure and gives
// an empty string.
std::string oid_text(const ASN1_OBJECT* object) {
  char buffer[128];
  const int length = ossl::OBJ_obj2txt(buffer, sizeof(buffer), object, 1);
  return length > 0 && length < static_cast<int>(sizeof(buffer)) ? std::string(buffer, static_cast<size_t>(length))
                                                                   : std::string();
}

// Encodes an algorithm's parameters with their own tag and length, so a NULL becomes 05 00. Absent
// parameters and failures both give an empty vector.
std::vector<unsigned char> parameters_der(int type, const void* value) {
  if (type == V_ASN1_UNDEF) return {};
  ASN1_TYPE* any = ossl::ASN1_TYPE_new();
  if (any == nullptr) return {};
  std::vector<unsigned char> der;
  // ASN1_TYPE_set1 copies the value, so the certificate keeps its own and freeing the wrapper
  // below does not touch it.
  if (ossl::ASN1_TYPE_set1(any, type, value) == 1) {
    unsigned char* out = nullptr;
    const int length = ossl::i2d_ASN1_TYPE(any, &out);
    if (length > 0) der.assign(out, out + length);
    ossl::CRYPTO_free(out, OPENSSL_FILE, OPENSSL_LINE);
  }
  ossl::ASN1_TYPE_free(any);
  return der;
}

// Calls an OpenSSL i2d function with a null output pointer, which makes OpenSSL allocate the
// buffer. The bytes are copied out and the buffer goes back to OpenSSL's own allocator. A failed
// encoding gives an empty vector.
template <typename T>
std::vector<unsigned char> der_of(const T* value, int (*encode)(const T*, unsigned char**)) {
  unsigned char* out = nullptr;
  const int length = encode(value, &out);
  std::vector<unsigned char> der;
  if (length > 0) der.assign(out, out + length);
  ossl::CRYPTO_free(out, OPENSSL_FILE, OPENSSL_LINE);
  return der;
}

// Converts to 100-nanosecond ticks since 1601, in UTC. A time that OpenSSL cannot convert gives a
// FILETIME of zero.
FILETIME filetime_of(const ASN1_TIME* time) {
  struct tm parts {};
  FILETIME result{};
  if (ossl::ASN1_TIME_to_tm(time, &parts) != 1) return result;
  // timegm reads the fields as UTC, where mktime would shift them by the local time zone.
  const int64_t seconds = static_cast<int64_t>(timegm(&parts));
  // 11644473600 is the number of seconds from 1601 to 1970. The start of 1970 is second 0 and so
  // becomes 116444736000000000 ticks.
  const uint64_t ticks = static_cast<uint64_t>(seconds + 11644473600LL) * 10000000ULL;
  result.dwLowDateTime = static_cast<DWORD>(ticks);
  result.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return result;
}

// Points the target at the vector's bytes without copying, so the vector must outlive the target
// and must not be resized afterwards. An empty vector gives a null pointer with length 0.
void blob(CRYPTOAPI_BLOB& target, std::vector<unsigned char>& bytes) {
  target.cbData = static_cast<DWORD>(bytes.size());
  target.pbData = bytes.empty() ? nullptr : bytes.data();
}

// Live contexts, so that a stale or foreign pointer is refused rather than freed.
struct Certificates {
  // Guards live, which maps the address handed to the caller to the record that has to be deleted
  // for it.
  std::mutex lock;
  std::unordered_map<const CERT_CONTEXT*, Certificate*> live;
};

Certificates& certificates() {
  // The registry is never destroyed, so contexts can still be freed by destructors that run while
  // the process exits.
  static Certificates* instance = new Certificates;
  return *instance;
}

struct X509Free {
  void operator()(X509* cert) const { ossl::X509_free(cert); }
};

// Appends a DER length.
void der_length(std::vector<unsigned char>& out, size_t length) {
  // Lengths below 128 take one byte. The longer form has its top bit set in the first byte, which
  // is how a reader tells the two apart.
  if (length < 0x80) {
    out.push_back(static_cast<unsigned char>(length));
    return;
  }
  unsigned char bytes[sizeof(size_t)];
  int count = 0;
  // Collects the bytes lowest first, and the loop at the end writes them highest first. A length
  // of 300 is 0x12C, so count is 2 and the output is 82 01 2C.
  for (size_t rest = length; rest != 0; rest >>= 8) bytes[count++] = static_cast<unsigned char>(rest);
  out.push_back(static_cast<unsigned char>(0x80 | count));
  while (count > 0) out.push_back(bytes[--count]);
}

// The length comes before the content, so the content must be complete when this is called. That
// is why spki_der builds from the inside out.
void der_wrap(std::vector<unsigned char>& out, unsigned char tag, const std::vector<unsigned char>& content) {
  out.push_back(tag);
  der_length(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

// SubjectPublicKeyInfo ::= SEQUENCE { SEQUENCE { OID, parameters }, BIT STRING }, rebuilt from the
// record so that OpenSSL decodes the key.
bool spki_der(const CERT_PUBLIC_KEY_INFO& info, std::vector<unsigned char>& der) {
  // At most seven bits of the last byte can be unused, as eight would be a whole byte.
  if (info.Algorithm.pszObjId == nullptr || info.PublicKey.cUnusedBits > 7) return false;
  // A null pointer is accepted only with length 0, because both ranges are copied below.
  if ((info.PublicKey.pbData == nullptr && info.PublicKey.cbData != 0) ||
      (info.Algorithm.Parameters.pbData == nullptr && info.Algorithm.Parameters.cbData != 0))
    return false;
  // The last argument admits only dotted numbers, the form that oid_text produces, and not
  // algorithm names.
  ASN1_OBJECT* object = ossl::OBJ_txt2obj(info.Algorithm.pszObjId, 1);
  if (object == nullptr) return false;
  // This encoding already includes the tag and length of the OID, so it is not wrapped again.
  std::vector<unsigned char> algorithm = der_of(object, ossl::Lib().i2d_ASN1_OBJECT);
  ossl::ASN1_OBJECT_free(object);
  if (algorithm.empty()) return false;
  // Parameters arrive with their own tag and length, as parameters_der makes them, and follow the
  // OID directly. An RSA key has 11 bytes of OID and 2 of NULL, so its algorithm sequence starts
  // with 30 0D.
  algorithm.insert(algorithm.end(), info.Algorithm.Parameters.pbData,
                   info.Algorithm.Parameters.pbData + info.Algorithm.Parameters.cbData);
  // The content of a BIT STRING starts with the count of unused bits, which the record keeps in a
  // field of its own.
  std::vector<unsigned char> bits{static_cast<unsigned char>(info.PublicKey.cUnusedBits)};
  bits.insert(bits.end(), info.PublicKey.pbData, info.PublicKey.pbData + info.PublicKey.cbData);
  std::vector<unsigned char> content;
  der_wrap(content, 0x30, algorithm);
  der_wrap(content, 0x03, bits);
  der.clear();
  der_wrap(der, 0x30, content);
  return true;
}

}  // namespace

// The text is decoded in full before the caller's buffer is looked at, so a size query and the
// copy that follows it agree on the length and fail on the same input.
BOOL WINAPI CryptStringToBinaryA(LPCSTR pszString, DWORD cchString, DWORD dwFlags, BYTE* pbBinary, DWORD* pcbBinary,
                                 DWORD* pdwSkip, DWORD* pdwFlags) {
  if (pszString == nullptr || pcbBinary == nullptr ||
      (dwFlags != CRYPT_STRING_BASE64HEADER && dwFlags != CRYPT_STRING_BASE64)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A length of zero means that the string ends at its terminator.
  const std::string_view text(pszString, cchString != 0 ? cchString : std::strlen(pszString));
  std::string_view body = text;
  size_t skip = 0;
  if (dwFlags == CRYPT_STRING_BASE64HEADER) {
    if (!pem_body(text, body)) {
      SetLastError(ERROR_INVALID_DATA);
      return FALSE;
    }
    // The number of characters ahead of the BEGIN line. pem_body has already found the marker, so
    // this search succeeds.
    skip = static_cast<size_t>(text.find("-----BEGIN "));
  }
  std::vector<unsigned char> bytes;
  if (!decode_base64(body, bytes)) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  // Written before the buffer is examined, so a size query and a call with too small a buffer
  // receive these values too.
  if (pdwSkip != nullptr) *pdwSkip = static_cast<DWORD>(skip);
  if (pdwFlags != nullptr) *pdwFlags = dwFlags;
  // A null buffer asks only for the size.
  if (pbBinary == nullptr) {
    *pcbBinary = static_cast<DWORD>(bytes.size());
    return TRUE;
  }
  // The needed size is stored even on failure so that the caller can retry: a 2-byte buffer for
  // "TWFu" fails and leaves 3 in *pcbBinary.
  if (*pcbBinary < bytes.size()) {
    *pcbBinary = static_cast<DWORD>(bytes.size());
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  std::memcpy(pbBinary, bytes.data(), bytes.size());
  *pcbBinary = static_cast<DWORD>(bytes.size());
  return TRUE;
}

// Parses the certificate with OpenSSL, copies each needed part into a Certificate record and
// registers its address. The OpenSSL object is gone on return, so nothing in the result may point
// into it. The caller releases the context with CertFreeCertificateContext.
PCCERT_CONTEXT WINAPI CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                                   DWORD cbCertEncoded) {
  if ((dwCertEncodingType & X509_ASN_ENCODING) == 0 || pbCertEncoded == nullptr || cbCertEncoded == 0) {
    // Missing bytes are reported as a bad encoding, even when the encoding type is wrong as well.
    SetLastError(pbCertEncoded == nullptr || cbCertEncoded == 0 ? CRYPT_E_ASN1_BADTAG : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // d2i_X509 moves this pointer past what it read, which the check for trailing bytes relies on.
  const unsigned char* cursor = pbCertEncoded;
  std::unique_ptr<X509, X509Free> x509(ossl::d2i_X509(nullptr, &cursor, static_cast<long>(cbCertEncoded)));
  // The bytes must be exactly one certificate.
  if (!x509 || cursor != pbCertEncoded + cbCertEncoded) {
    SetLastError(CRYPT_E_ASN1_BADTAG);
    return nullptr;
  }

  auto cert = std::make_unique<Certificate>();
  cert->encoded.assign(pbCertEncoded, pbCertEncoded + cbCertEncoded);
  CERT_INFO& info = cert->info;
  // The number is zero-based, so a version 3 certificate gives 2.
  info.dwVersion = static_cast<DWORD>(ossl::X509_get_version(x509.get()));

  const ASN1_INTEGER* serial = ossl::X509_get0_serialNumber(x509.get());
  // OpenSSL keeps the serial number with the highest byte first and CERT_INFO wants the lowest
  // first: 01 02 03 becomes 03 02 01.
  cert->serial.assign(serial->data, serial->data + serial->length);
  std::reverse(cert->serial.begin(), cert->serial.end());
  blob(info.SerialNumber, cert->serial);

  const X509_ALGOR* signature = nullptr;
  ossl::X509_get0_signature(nullptr, &signature, x509.get());
  const ASN1_OBJECT* object = nullptr;
  int type = V_ASN1_UNDEF;
  const void* value = nullptr;
  // The object and value belong to the certificate's OpenSSL structure, so both are turned into
  // copies before it is released.
  ossl::X509_ALGOR_get0(&object, &type, &value, signature);
  cert->signature_oid = oid_text(object);
  cert->signature_parameters = parameters_der(type, value);
  // The pointer is taken only after the string has its final content, as a later assignment could
  // move the characters.
  info.SignatureAlgorithm.pszObjId = cert->signature_oid.data();
  blob(info.SignatureAlgorithm.Parameters, cert->signature_parameters);

  // Names are kept as DER, not as readable text.
  cert->issuer = der_of(ossl::X509_get_issuer_name(x509.get()), ossl::Lib().i2d_X509_NAME);
  blob(info.Issuer, cert->issuer);
  cert->subject = der_of(ossl::X509_get_subject_name(x509.get()), ossl::Lib().i2d_X509_NAME);
  blob(info.Subject, cert->subject);
  info.NotBefore = filetime_of(ossl::X509_get0_notBefore(x509.get()));
  info.NotAfter = filetime_of(ossl::X509_get0_notAfter(x509.get()));

  X509_PUBKEY* pubkey = ossl::X509_get_X509_PUBKEY(x509.get());
  const unsigned char* key_bytes = nullptr;
  int key_length = 0;
  X509_ALGOR* key_algorithm = nullptr;
  // An early return here leaves nothing behind: both objects have owners, and the record is not
  // yet registered.
  if (pubkey == nullptr || ossl::X509_PUBKEY_get0_param(nullptr, &key_bytes, &key_length, &key_algorithm, pubkey) != 1) {
    SetLastError(CRYPT_E_ASN1_BADTAG);
    return nullptr;
  }
  // The three variables are used again for the key's algorithm, which is possible because the
  // signature's values have been copied.
  ossl::X509_ALGOR_get0(&object, &type, &value, key_algorithm);
  cert->key_oid = oid_text(object);
  cert->key_parameters = parameters_der(type, value);
  // These are the contents of the BIT STRING without the leading count of unused bits, which
  // spki_der puts back on import.
  cert->key_bits.assign(key_bytes, key_bytes + key_length);
  info.SubjectPublicKeyInfo.Algorithm.pszObjId = cert->key_oid.data();
  blob(info.SubjectPublicKeyInfo.Algorithm.Parameters, cert->key_parameters);
  info.SubjectPublicKeyInfo.PublicKey.cbData = static_cast<DWORD>(cert->key_bits.size());
  info.SubjectPublicKeyInfo.PublicKey.pbData = cert->key_bits.data();
  info.SubjectPublicKeyInfo.PublicKey.cUnusedBits = 0;

  cert->context.dwCertEncodingType = dwCertEncodingType;
  cert->context.pbCertEncoded = cert->encoded.data();
  cert->context.cbCertEncoded = static_cast<DWORD>(cert->encoded.size());
  cert->context.pCertInfo = &cert->info;
  Certificates& all = certificates();
  std::lock_guard<std::mutex> guard(all.lock);
  // The address has to be read before release(), which leaves cert null.
  const CERT_CONTEXT* handed = &cert->context;
  all.live.emplace(handed, cert.release());
  return handed;
}

BOOL WINAPI CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
  // Freeing null succeeds and does nothing.
  if (pCertContext == nullptr) return TRUE;
  Certificate* cert = nullptr;
  {
    Certificates& all = certificates();
    std::lock_guard<std::mutex> guard(all.lock);
    // The pointer is only compared as a key and not followed, so an address that was already freed
    // can be looked up and refused.
    const auto found = all.live.find(pCertContext);
    if (found == all.live.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    cert = found->second;
    // Removal happens under the lock. When two threads free the same context, one gets the record
    // and the other gets ERROR_INVALID_HANDLE.
    all.live.erase(found);
  }
  // This also ends the life of the CERT_INFO and every pointer in it.
  delete cert;
  return TRUE;
}

// Turns the key record of a certificate into a CNG key handle: spki_der rebuilds the encoding,
// OpenSSL parses it, and the result is stored in a Key. *phKey is written only on success.
BOOL WINAPI CryptImportPublicKeyInfoEx2(DWORD dwCertEncodingType, PCERT_PUBLIC_KEY_INFO pInfo, DWORD dwFlags,
                                        void* pvAuxInfo, BCRYPT_KEY_HANDLE* phKey) {
  if ((dwCertEncodingType & X509_ASN_ENCODING) == 0 || pInfo == nullptr || phKey == nullptr || dwFlags != 0 ||
      pvAuxInfo != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<unsigned char> der;
  if (!spki_der(*pInfo, der)) {
    SetLastError(CRYPT_E_ASN1_BADTAG);
    return FALSE;
  }
  const unsigned char* cursor = der.data();
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(ossl::d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
  if (!pkey) {
    SetLastError(CRYPT_E_ASN1_BADTAG);
    return FALSE;
  }
  // OpenSSL can parse further kinds of key, such as Ed25519, but only RSA and EC go on to become a
  // handle.
  if (!ossl::EVP_PKEY_is_a(pkey.get(), "RSA") && !ossl::EVP_PKEY_is_a(pkey.get(), "EC")) {
    SetLastError(NTE_BAD_ALGID);
    return FALSE;
  }
  auto key = std::make_unique<Key>();
  key->pkey = std::move(pkey);
  *phKey = adopt_key(std::move(key));
  return TRUE;
}
