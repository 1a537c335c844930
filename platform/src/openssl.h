// OpenSSL, loaded when the stand-in first needs it, as libcurl is: a process that never hashes,
// encrypts, derives a key or reads a certificate does not map libcrypto and libssl, whose start
// costs about as much as the rest of the stand-in's. Every function keeps its OpenSSL name and type
// under `ossl::`; the stand-in calls OpenSSL only through these.
#pragma once

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <utility>

namespace win32::ossl {

// clang-format off
#define MVK_OPENSSL_CRYPTO(X) X(ASN1_OBJECT_free) X(ASN1_TIME_to_tm) X(ASN1_TYPE_free) X(ASN1_TYPE_new) \
  X(ASN1_TYPE_set1) X(BIO_free) X(BIO_new_mem_buf) X(BN_bin2bn) X(BN_free) X(CRYPTO_free) X(ECDSA_SIG_free) X(ECDSA_SIG_new) \
  X(ECDSA_SIG_set0) X(EVP_CIPHER_CTX_ctrl) X(EVP_CIPHER_CTX_free) X(EVP_CIPHER_CTX_new) \
  X(EVP_CipherFinal_ex) X(EVP_CipherInit_ex) X(EVP_CipherUpdate) X(EVP_DecryptFinal_ex) X(EVP_Digest) \
  X(EVP_DigestFinal_ex) X(EVP_DigestInit_ex2) X(EVP_DigestUpdate) X(EVP_EncryptFinal_ex) X(EVP_MAC_CTX_free) \
  X(EVP_MAC_CTX_new) X(EVP_MAC_fetch) X(EVP_MAC_final) X(EVP_MAC_free) X(EVP_MAC_init) X(EVP_MAC_update) \
  X(EVP_MD_CTX_free) X(EVP_MD_CTX_new) X(EVP_MD_CTX_reset) X(EVP_MD_fetch) X(EVP_MD_free) X(EVP_MD_get_size) \
  X(EVP_PKEY_CTX_free) X(EVP_PKEY_CTX_new_from_pkey) X(EVP_PKEY_CTX_set_rsa_padding) \
  X(EVP_PKEY_CTX_set_signature_md) X(EVP_PKEY_free) X(EVP_PKEY_get_bits) X(EVP_PKEY_is_a) X(EVP_PKEY_verify) \
  X(EVP_PKEY_verify_init) X(EVP_aes_128_gcm) X(EVP_aes_192_gcm) X(EVP_aes_256_gcm) X(EVP_sha1) X(EVP_sha256) \
  X(EVP_sha384) X(EVP_sha512) X(OBJ_obj2txt) X(OBJ_txt2obj) X(OPENSSL_cleanse) X(OSSL_PARAM_construct_end) \
  X(OSSL_PARAM_construct_utf8_string) X(PEM_read_bio_X509) X(PKCS5_PBKDF2_HMAC) X(X509_ALGOR_get0) X(X509_PUBKEY_get0_param) \
  X(X509_STORE_add_cert) X(X509_STORE_free) X(X509_STORE_load_file) X(X509_STORE_new) X(X509_free) X(X509_get0_notAfter) X(X509_get0_notBefore) \
  X(X509_get0_serialNumber) X(X509_get0_signature) X(X509_get_X509_PUBKEY) X(X509_get_issuer_name) \
  X(X509_get_subject_name) X(X509_get_version) X(d2i_PUBKEY) X(d2i_X509) X(i2d_ASN1_OBJECT) X(i2d_ASN1_TYPE) \
  X(i2d_ECDSA_SIG) X(i2d_X509_NAME)
#define MVK_OPENSSL_SSL(X) X(SSL_CTX_get_cert_store) X(SSL_CTX_set1_cert_store)
// clang-format on

struct Api {
#define MVK_OPENSSL_POINTER(name) decltype(&::name) name;
  MVK_OPENSSL_CRYPTO(MVK_OPENSSL_POINTER)
  MVK_OPENSSL_SSL(MVK_OPENSSL_POINTER)
#undef MVK_OPENSSL_POINTER
};

// Loads both libraries at the first call. Without them the stand-in cannot keep any of its
// promises about cryptography, so a process where they cannot be loaded ends with the reason.
const Api& Lib();

#define MVK_OPENSSL_CALL(name)                                  \
  template <typename... A>                                      \
  inline auto name(A&&... args) {                               \
    return Lib().name(std::forward<A>(args)...);                \
  }
MVK_OPENSSL_CRYPTO(MVK_OPENSSL_CALL)
MVK_OPENSSL_SSL(MVK_OPENSSL_CALL)
#undef MVK_OPENSSL_CALL

}  // namespace win32::ossl

namespace ossl = win32::ossl;
