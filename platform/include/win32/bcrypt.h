// CNG algorithm providers and hashes over OpenSSL's default provider.
//
// Hash algorithms: "MD5", "SHA1", "SHA256", "SHA384", "SHA512", each also in HMAC mode
// (BCRYPT_ALG_HANDLE_HMAC_FLAG, the secret given to BCryptCreateHash; an empty secret is allowed).
// "RNG" and "AES" open as providers; they answer no hash calls. AES serves GCM only: its keys run
// whole messages or chained calls (BCRYPT_AUTH_MODE_CHAIN_CALLS_FLAG), every chained call but the
// last covering whole blocks. Public keys come from CryptImportPublicKeyInfoEx2 (wincrypt.h).
// A hash keeps its state inside the stand-in: the caller's hash-object memory is only checked for
// its size. A finished hash refuses further data and a second finish with STATUS_INVALID_HANDLE.
#pragma once

#include <win32/base.h>
#include <win32/ntstatus.h>

using UCHAR = unsigned char;
using PUCHAR = UCHAR*;

using BCRYPT_HANDLE = PVOID;
using BCRYPT_ALG_HANDLE = PVOID;
using BCRYPT_HASH_HANDLE = PVOID;
using BCRYPT_KEY_HANDLE = PVOID;

#define BCRYPT_RNG_ALGORITHM u"RNG"
#define BCRYPT_AES_ALGORITHM u"AES"
#define BCRYPT_MD5_ALGORITHM u"MD5"
#define BCRYPT_SHA1_ALGORITHM u"SHA1"
#define BCRYPT_SHA256_ALGORITHM u"SHA256"
#define BCRYPT_SHA384_ALGORITHM u"SHA384"
#define BCRYPT_SHA512_ALGORITHM u"SHA512"

#define MS_PRIMITIVE_PROVIDER u"Microsoft Primitive Provider"

#define BCRYPT_OBJECT_LENGTH u"ObjectLength"
#define BCRYPT_HASH_LENGTH u"HashDigestLength"

#define BCRYPT_BLOCK_LENGTH u"BlockLength"
#define BCRYPT_CHAINING_MODE u"ChainingMode"
#define BCRYPT_AUTH_TAG_LENGTH u"AuthTagLength"
#define BCRYPT_CHAIN_MODE_GCM u"ChainingModeGCM"

#define BCRYPT_ALG_HANDLE_HMAC_FLAG 0x00000008
#define BCRYPT_USE_SYSTEM_PREFERRED_RNG 0x00000002
#define BCRYPT_PAD_PKCS1 0x00000002

#define BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO_VERSION 1
#define BCRYPT_AUTH_MODE_CHAIN_CALLS_FLAG 0x00000001
#define BCRYPT_AUTH_MODE_IN_PROGRESS_FLAG 0x00000002

struct BCRYPT_AUTH_TAG_LENGTHS_STRUCT {
  ULONG dwMinLength;
  ULONG dwMaxLength;
  ULONG dwIncrement;
};

struct BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO {
  ULONG cbSize;
  ULONG dwInfoVersion;
  PUCHAR pbNonce;
  ULONG cbNonce;
  PUCHAR pbAuthData;
  ULONG cbAuthData;
  PUCHAR pbTag;
  ULONG cbTag;
  PUCHAR pbMacContext;
  ULONG cbMacContext;
  ULONG cbAAD;
  ULONGLONG cbData;
  ULONG dwFlags;
};
static_assert(sizeof(BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO) == 88);

struct BCRYPT_PKCS1_PADDING_INFO {
  LPCWSTR pszAlgId;
};

// pszImplementation is NULL or MS_PRIMITIVE_PROVIDER; an unknown algorithm or implementation
// fails with STATUS_NOT_FOUND, a flag the algorithm does not take with STATUS_INVALID_PARAMETER.
WINBASEAPI NTSTATUS WINAPI BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* phAlgorithm, LPCWSTR pszAlgId,
                                                       LPCWSTR pszImplementation, ULONG dwFlags);
WINBASEAPI NTSTATUS WINAPI BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE hAlgorithm, ULONG dwFlags);

// DWORD properties of a hash provider ("ObjectLength", "HashDigestLength") and of AES
// ("BlockLength" 16; "AuthTagLength" as BCRYPT_AUTH_TAG_LENGTHS_STRUCT {12, 16, 1}; "ChainingMode"
// as its UTF-16 name with the NUL). *pcbResult receives the size; a NULL pbOutput only asks for
// it, a smaller buffer fails with STATUS_BUFFER_TOO_SMALL, an unknown property with
// STATUS_NOT_SUPPORTED.
WINBASEAPI NTSTATUS WINAPI BCryptGetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbOutput,
                                             ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags);

// pbHashObject may be NULL with cbHashObject 0; otherwise it must hold "ObjectLength" bytes.
WINBASEAPI NTSTATUS WINAPI BCryptCreateHash(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_HASH_HANDLE* phHash,
                                            PUCHAR pbHashObject, ULONG cbHashObject, PUCHAR pbSecret,
                                            ULONG cbSecret, ULONG dwFlags);
WINBASEAPI NTSTATUS WINAPI BCryptHashData(BCRYPT_HASH_HANDLE hHash, PUCHAR pbInput, ULONG cbInput, ULONG dwFlags);
// cbOutput must be exactly "HashDigestLength", else STATUS_INVALID_PARAMETER.
WINBASEAPI NTSTATUS WINAPI BCryptFinishHash(BCRYPT_HASH_HANDLE hHash, PUCHAR pbOutput, ULONG cbOutput,
                                            ULONG dwFlags);
WINBASEAPI NTSTATUS WINAPI BCryptDestroyHash(BCRYPT_HASH_HANDLE hHash);

// AES only: "ChainingMode" takes "ChainingModeGCM" (with its NUL); any other mode is
// STATUS_NOT_SUPPORTED.
WINBASEAPI NTSTATUS WINAPI BCryptSetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbInput,
                                             ULONG cbInput, ULONG dwFlags);

// An AES key of 16, 24 or 32 bytes in the provider's chaining mode (GCM must be set first). The key
// object buffer may be NULL with size 0; the key keeps its state inside the stand-in.
WINBASEAPI NTSTATUS WINAPI BCryptGenerateSymmetricKey(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE* phKey,
                                                      PUCHAR pbKeyObject, ULONG cbKeyObject, PUCHAR pbSecret,
                                                      ULONG cbSecret, ULONG dwFlags);
WINBASEAPI NTSTATUS WINAPI BCryptDestroyKey(BCRYPT_KEY_HANDLE hKey);

// GCM through BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO (a 12-byte nonce, no padding flags). Chained:
// every call with the chain flag continues one message (the stand-in sets the in-progress flag); it
// must cover a multiple of 16 bytes, else STATUS_INVALID_BUFFER_SIZE. The call without the flag
// ends the message: encryption writes the tag to pbTag, decryption checks it and fails with
// STATUS_AUTH_TAG_MISMATCH. Output is as long as input; pbIV is only checked for one block.
WINBASEAPI NTSTATUS WINAPI BCryptEncrypt(BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput, void* pPaddingInfo,
                                         PUCHAR pbIV, ULONG cbIV, PUCHAR pbOutput, ULONG cbOutput,
                                         ULONG* pcbResult, ULONG dwFlags);
WINBASEAPI NTSTATUS WINAPI BCryptDecrypt(BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput, void* pPaddingInfo,
                                         PUCHAR pbIV, ULONG cbIV, PUCHAR pbOutput, ULONG cbOutput,
                                         ULONG* pcbResult, ULONG dwFlags);

// hPrf is an HMAC-mode hash provider.
WINBASEAPI NTSTATUS WINAPI BCryptDeriveKeyPBKDF2(BCRYPT_ALG_HANDLE hPrf, PUCHAR pbPassword, ULONG cbPassword,
                                                 PUCHAR pbSalt, ULONG cbSalt, ULONGLONG cIterations,
                                                 PUCHAR pbDerivedKey, ULONG cbDerivedKey, ULONG dwFlags);

// From the kernel's generator, either through an "RNG" provider or with a NULL provider and
// BCRYPT_USE_SYSTEM_PREFERRED_RNG.
WINBASEAPI NTSTATUS WINAPI BCryptGenRandom(BCRYPT_ALG_HANDLE hAlgorithm, PUCHAR pbBuffer, ULONG cbBuffer,
                                           ULONG dwFlags);

// Whether this machine runs in FIPS mode (/proc/sys/crypto/fips_enabled; absent means off).
WINBASEAPI NTSTATUS WINAPI BCryptGetFipsAlgorithmMode(BOOLEAN* pfEnabled);

// Public keys. RSA with BCRYPT_PAD_PKCS1: a padding record naming a hash ("SHA1", "SHA256",
// "SHA384", "SHA512") verifies PKCS #1 v1.5 over that hash's DigestInfo, a NULL name over the bare
// hash. ECDSA (P-256, P-384, P-521): the signature is r||s, padding is ignored. A signature that
// does not verify fails with STATUS_INVALID_SIGNATURE.
WINBASEAPI NTSTATUS WINAPI BCryptVerifySignature(BCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, PUCHAR pbHash,
                                                 ULONG cbHash, PUCHAR pbSignature, ULONG cbSignature,
                                                 ULONG dwFlags);
