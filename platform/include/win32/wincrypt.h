// CryptoAPI certificates and DPAPI over OpenSSL.
//
// Certificates: X.509 in DER, parsed by OpenSSL. A context's CERT_INFO carries the version, serial,
// signature algorithm, issuer, validity, subject and subject public key info; extensions are not
// presented. DPAPI: user scope only, over a per-user master key of 32 random bytes (folder 0700,
// file 0600, owned by the user) in the user's state folder (win32::user_state_root()). A blob is
// a versioned AES-256-GCM record naming the key that made it; a blob of another key fails with
// NTE_BAD_KEY_STATE, a damaged or truncated one with ERROR_INVALID_PARAMETER.
#pragma once

#include <win32/base.h>
#include <win32/bcrypt.h>

#define X509_ASN_ENCODING 0x00000001
#define PKCS_7_ASN_ENCODING 0x00010000

#define CRYPT_STRING_BASE64HEADER 0x00000000
#define CRYPT_STRING_BASE64 0x00000001

#define CRYPTPROTECT_UI_FORBIDDEN 0x1
#define CRYPTPROTECT_LOCAL_MACHINE 0x4

#define NTE_BAD_KEY_STATE static_cast<DWORD>(0x8009000B)
#define CRYPT_E_ASN1_BADTAG static_cast<DWORD>(0x8009310B)
#define NTE_BAD_ALGID static_cast<DWORD>(0x80090008)

struct CRYPTOAPI_BLOB {
  DWORD cbData;
  BYTE* pbData;
};
using CRYPT_INTEGER_BLOB = CRYPTOAPI_BLOB;
using CRYPT_OBJID_BLOB = CRYPTOAPI_BLOB;
using CERT_NAME_BLOB = CRYPTOAPI_BLOB;
using DATA_BLOB = CRYPTOAPI_BLOB;

struct CRYPT_BIT_BLOB {
  DWORD cbData;
  BYTE* pbData;
  DWORD cUnusedBits;
};

struct CRYPT_ALGORITHM_IDENTIFIER {
  LPSTR pszObjId;  // dotted decimal
  CRYPT_OBJID_BLOB Parameters;  // DER of the parameters, empty when absent
};

struct CERT_PUBLIC_KEY_INFO {
  CRYPT_ALGORITHM_IDENTIFIER Algorithm;
  CRYPT_BIT_BLOB PublicKey;
};
using PCERT_PUBLIC_KEY_INFO = CERT_PUBLIC_KEY_INFO*;

struct CERT_EXTENSION;

struct CERT_INFO {
  DWORD dwVersion;
  CRYPT_INTEGER_BLOB SerialNumber;  // little-endian, as CryptoAPI keeps it
  CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
  CERT_NAME_BLOB Issuer;
  FILETIME NotBefore;
  FILETIME NotAfter;
  CERT_NAME_BLOB Subject;
  CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
  CRYPT_BIT_BLOB IssuerUniqueId;
  CRYPT_BIT_BLOB SubjectUniqueId;
  DWORD cExtension;
  CERT_EXTENSION* rgExtension;
};
using PCERT_INFO = CERT_INFO*;

struct CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  PCERT_INFO pCertInfo;
  void* hCertStore;
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

struct CRYPTPROTECT_PROMPTSTRUCT;

// CRYPT_STRING_BASE64HEADER: the Base64 text between a "-----BEGIN ...-----" line and its
// "-----END ...-----" line; CRYPT_STRING_BASE64: Base64 alone. cchString 0 means NUL-terminated.
// With pbBinary NULL only *pcbBinary is set; a smaller buffer fails with ERROR_MORE_DATA; text that
// does not decode with ERROR_INVALID_DATA.
WINBASEAPI BOOL WINAPI CryptStringToBinaryA(LPCSTR pszString, DWORD cchString, DWORD dwFlags, BYTE* pbBinary,
                                            DWORD* pcbBinary, DWORD* pdwSkip, DWORD* pdwFlags);

// NULL with CRYPT_E_ASN1_BADTAG for bytes that are not one certificate.
WINBASEAPI PCCERT_CONTEXT WINAPI CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                                              DWORD cbCertEncoded);
WINBASEAPI BOOL WINAPI CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);

// A CNG public key (RSA or EC) from the key info; destroy it with BCryptDestroyKey.
WINBASEAPI BOOL WINAPI CryptImportPublicKeyInfoEx2(DWORD dwCertEncodingType, PCERT_PUBLIC_KEY_INFO pInfo,
                                                   DWORD dwFlags, void* pvAuxInfo, BCRYPT_KEY_HANDLE* phKey);

// The output's pbData is LocalAlloc'ed; free it with LocalFree. The optional entropy must be given
// again to unprotect; the description comes back through ppszDataDescr (LocalAlloc'ed).
WINBASEAPI BOOL WINAPI CryptProtectData(DATA_BLOB* pDataIn, LPCWSTR szDataDescr, DATA_BLOB* pOptionalEntropy,
                                        PVOID pvReserved, CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags,
                                        DATA_BLOB* pDataOut);
WINBASEAPI BOOL WINAPI CryptUnprotectData(DATA_BLOB* pDataIn, LPWSTR* ppszDataDescr, DATA_BLOB* pOptionalEntropy,
                                          PVOID pvReserved, CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags,
                                          DATA_BLOB* pDataOut);
