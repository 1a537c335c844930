// CNG algorithm providers and hashes over OpenSSL's default provider.
//
// Hash algorithms: "MD5", "SHA1", "SHA256", "SHA384", "SHA512", each also in HMAC mode
// (BCRYPT_ALG_HANDLE_HMAC_FLAG, the secret given to BCryptCreateHash; an empty secret is allowed).
// "RNG" and "AES" open as providers; they answer no hash calls.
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

#define BCRYPT_ALG_HANDLE_HMAC_FLAG 0x00000008

// pszImplementation is NULL or MS_PRIMITIVE_PROVIDER; an unknown algorithm or implementation
// fails with STATUS_NOT_FOUND, a flag the algorithm does not take with STATUS_INVALID_PARAMETER.
WINBASEAPI NTSTATUS WINAPI BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* phAlgorithm, LPCWSTR pszAlgId,
                                                       LPCWSTR pszImplementation, ULONG dwFlags);
WINBASEAPI NTSTATUS WINAPI BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE hAlgorithm, ULONG dwFlags);

// DWORD properties of a hash provider. *pcbResult receives the size; a NULL pbOutput only asks for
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
