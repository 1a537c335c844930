/*
 * Encrypts or decrypts a byte stream with AES in GCM mode through BCrypt, taking the input in
 * pieces. The encrypted form is a 12-byte nonce, then the ciphertext, then a 16-byte tag. Cipher
 * picks the direction when it is built and forwards to it; the base class holds the key, the
 * chaining state and the block buffering that both directions share. Callers make their Update
 * calls first and Finalize last, because the final chained call produces or checks the tag and
 * leaves the object finished.
 */
#include "crypto/cipher_interface.h"

#include <mvkfl/crypto/provider_cache.h>
#include <mvkfl/string/string.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace mvkfl::crypto {

namespace {

constexpr size_t kNonceLength = 12;
constexpr size_t kTagLength = 16;

[[noreturn]] void Fail(const char* format, NTSTATUS status) {
  throw std::runtime_error(mvkfl::string::Format(format, status));
}

}  // namespace

CipherInterface::CipherInterface() {
  BCRYPT_ALG_HANDLE provider = detail::GetAlgorithmProvider(detail::ProviderKind::AES);
  // The chaining mode belongs to the provider handle and passes to keys generated from it, so it
  // is set before the key is made.
  NTSTATUS status = BCryptSetProperty(provider, BCRYPT_CHAINING_MODE, (PUCHAR)BCRYPT_CHAIN_MODE_GCM,
                                      sizeof(BCRYPT_CHAIN_MODE_GCM), 0);
  if (status != STATUS_SUCCESS) Fail("Failed to set crypto GCM mode : %08X", status);

  ULONG block = 0;
  ULONG written = 0;
  status = BCryptGetProperty(provider, BCRYPT_BLOCK_LENGTH, reinterpret_cast<PUCHAR>(&block), sizeof(block), &written, 0);
  if (status != STATUS_SUCCESS) Fail("Failed to get crypto block size : %08X", status);
  block_length_ = block;
  chaining_.assign(block, 0);

  BCRYPT_AUTH_TAG_LENGTHS_STRUCT tags{};
  status = BCryptGetProperty(provider, BCRYPT_AUTH_TAG_LENGTH, reinterpret_cast<PUCHAR>(&tags), sizeof(tags), &written, 0);
  if (status != STATUS_SUCCESS) Fail("Failed to get GCM tag size : %08X", status);
  // BCrypt keeps its partial authentication state here between chained calls. info_ points into
  // this buffer, so it must not be resized after the pointer is taken below.
  mac_context_.assign(tags.dwMaxLength, 0);
  tag_.assign(tags.dwMaxLength, 0);
  pending_.reserve(block);

  std::vector<unsigned char> key = detail::GetCipherKey();
  status = BCryptGenerateSymmetricKey(provider, &key_, nullptr, 0, key.data(), static_cast<ULONG>(key.size()), 0);
  // Wiped before the status is examined, so this copy of the key is cleared on the failure path as
  // well.
  detail::WipeBytes(key);
  if (status != STATUS_SUCCESS) {
    key_ = nullptr;
    Fail("Failed to create crypto key : %08X", status);
  }

  info_.cbSize = sizeof(info_);
  info_.dwInfoVersion = BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO_VERSION;
  info_.pbMacContext = mac_context_.data();
  info_.cbMacContext = static_cast<ULONG>(mac_context_.size());
  info_.cbTag = static_cast<ULONG>(kTagLength);
  info_.dwFlags = BCRYPT_AUTH_MODE_CHAIN_CALLS_FLAG;
  nonce_.reserve(kNonceLength);
}

CipherInterface::~CipherInterface() {
  if (key_ != nullptr) BCryptDestroyKey(key_);
}

// info_ borrows the nonce's storage. Call this once the nonce has its full length, and do not
// change nonce_ afterwards.
void CipherInterface::PointNonce() {
  info_.pbNonce = nonce_.data();
  info_.cbNonce = static_cast<ULONG>(nonce_.size());
}

namespace {

using ChainedCall = NTSTATUS (*)(BCRYPT_KEY_HANDLE, PUCHAR, ULONG, void*, PUCHAR, ULONG, PUCHAR, ULONG, ULONG*, ULONG);

// One chained call; its output, as long as its input, is appended to out.
void Chained(ChainedCall call, const char* failure, BCRYPT_KEY_HANDLE key, BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO& info,
             std::vector<unsigned char>& chaining, const unsigned char* input, size_t size,
             std::vector<unsigned char>& out) {
  // The old length marks where this call's output begins, since the resize may move the buffer. On
  // failure out shrinks back to it, leaving just what earlier calls appended.
  const size_t at = out.size();
  out.resize(at + size);
  // A last call with nothing left still needs an output buffer: without one it is a size query.
  unsigned char none = 0;
  PUCHAR into = out.empty() ? &none : out.data() + at;
  ULONG done = 0;
  const NTSTATUS status = call(key, const_cast<PUCHAR>(input), static_cast<ULONG>(size), &info, chaining.data(),
                               static_cast<ULONG>(chaining.size()), into, static_cast<ULONG>(size), &done, 0);
  if (status != STATUS_SUCCESS) {
    out.resize(at);
    Fail(failure, status);
  }
}

}  // namespace

void CipherInterface::EncryptChunk(const unsigned char* input, size_t size, std::vector<unsigned char>& out) {
  Chained(&BCryptEncrypt, "Failed to encrypt data : %08X", key_, info_, chaining_, input, size, out);
}

void CipherInterface::DecryptChunk(const unsigned char* input, size_t size, std::vector<unsigned char>& out) {
  Chained(&BCryptDecrypt, "Failed to decrypt data : %08X", key_, info_, chaining_, input, size, out);
}

// With 16-byte blocks, 5 bytes pending and 40 arriving, 11 bytes complete the pending block, the
// next 16 go through directly and the last 13 become pending. Input too short to complete the
// block is only stored. After each return fewer than block_length_ bytes are pending, which the
// subtraction below relies on.
void CipherInterface::Feed(bool encrypt, const unsigned char* input, size_t size, std::vector<unsigned char>& out) {
  auto chunk = [&](const unsigned char* data, size_t length) {
    encrypt ? EncryptChunk(data, length, out) : DecryptChunk(data, length, out);
  };
  if (!pending_.empty()) {
    const size_t take = std::min(block_length_ - pending_.size(), size);
    pending_.insert(pending_.end(), input, input + take);
    input += take;
    size -= take;
    if (pending_.size() < block_length_) return;
    chunk(pending_.data(), pending_.size());
    pending_.clear();
  }
  const size_t whole = size - size % block_length_;
  if (whole != 0) chunk(input, whole);
  pending_.insert(pending_.end(), input + whole, input + size);
}

void CipherInterface::LastCall(bool encrypt, std::vector<unsigned char>& out) {
  info_.pbTag = tag_.data();
  info_.cbTag = static_cast<ULONG>(kTagLength);
  // While the flag is set BCrypt expects more input. Clearing it makes this call the end of the
  // message, which may carry a partial block and which writes the tag when encrypting or compares
  // it when decrypting.
  info_.dwFlags &= ~static_cast<ULONG>(BCRYPT_AUTH_MODE_CHAIN_CALLS_FLAG);
  // Set ahead of the call because the call may throw, and a failed last call must also end the
  // cipher.
  finished_ = true;
  encrypt ? EncryptChunk(pending_.data(), pending_.size(), out) : DecryptChunk(pending_.data(), pending_.size(), out);
  pending_.clear();
}

void CipherInterface::EnsureRunning(bool encrypt) const {
  if (finished_) Fail(encrypt ? "Failed to encrypt data : %08X" : "Failed to decrypt data : %08X", STATUS_INVALID_HANDLE);
}

CipherEncrypt::CipherEncrypt() {
  nonce_.resize(kNonceLength);
  // Each encryption gets its own random nonce. GCM loses its protection when a nonce repeats under
  // one key, and the cached key is shared by the whole process.
  const NTSTATUS status = BCryptGenRandom(detail::GetAlgorithmProvider(detail::ProviderKind::RNG), nonce_.data(),
                                          static_cast<ULONG>(kNonceLength), 0);
  if (status != STATUS_SUCCESS) Fail("Failed to create random bytes : %08X", status);
  PointNonce();
}

void CipherEncrypt::Update(const unsigned char* input, size_t size, std::vector<unsigned char>& out) {
  EnsureRunning(true);
  // The nonce has to precede the ciphertext, since decryption takes it from the front. The first
  // call emits it even when the input is empty.
  std::call_once(nonce_emitted_, [&] { out.insert(out.end(), nonce_.begin(), nonce_.end()); });
  Feed(true, input, size, out);
}

void CipherEncrypt::Finalize(std::vector<unsigned char>& out) {
  EnsureRunning(true);
  LastCall(true, out);
  out.insert(out.end(), tag_.begin(), tag_.end());
}

void CipherDecrypt::Update(const unsigned char* input, size_t size, std::vector<unsigned char>& out) {
  EnsureRunning(false);
  // The nonce may arrive split over several calls, so it is collected until it has 12 bytes;
  // nothing is decrypted before that.
  if (nonce_.size() < kNonceLength) {
    const size_t take = std::min(kNonceLength - nonce_.size(), size);
    nonce_.insert(nonce_.end(), input, input + take);
    input += take;
    size -= take;
    if (nonce_.size() == kNonceLength) PointNonce();
  }
  if (size == 0) return;
  // The end of the stream is unknown here, so the newest 16 bytes are held back as a possible tag.
  // If the first call brings 30 bytes, 12 fill the nonce, 18 reach tail_, 2 are passed on as
  // ciphertext and 16 stay.
  tail_.insert(tail_.end(), input, input + size);
  if (tail_.size() <= kTagLength) return;
  const size_t ciphertext = tail_.size() - kTagLength;
  Feed(false, tail_.data(), ciphertext, out);
  tail_.erase(tail_.begin(), tail_.begin() + static_cast<std::ptrdiff_t>(ciphertext));
}

void CipherDecrypt::Finalize(std::vector<unsigned char>& out) {
  EnsureRunning(false);
  // The shortest accepted input is 28 bytes, a nonce and a tag around empty text.
  if (nonce_.size() != kNonceLength || tail_.size() != kTagLength) throw std::runtime_error("Malformed decryption data");
  // For decryption the tag buffer is an input: BCryptDecrypt compares it with the tag it computes,
  // and a mismatch makes LastCall throw. Text returned by earlier Update calls is therefore
  // confirmed only once Finalize returns.
  std::copy(tail_.begin(), tail_.end(), tag_.begin());
  LastCall(false, out);
}

Cipher::Cipher(Operation operation) {
  switch (operation) {
    case Operation::Encrypt: cipher_ = std::make_unique<CipherEncrypt>(); break;
    case Operation::Decrypt: cipher_ = std::make_unique<CipherDecrypt>(); break;
    default: throw std::runtime_error("Unsupported cipher operation");
  }
}

Cipher::~Cipher() = default;

void Cipher::Update(const unsigned char* input, size_t size, std::vector<unsigned char>& out) {
  // BCrypt takes lengths as 32-bit ULONG values, so a larger size would be cut short by the casts
  // further down.
  if (size > UINT32_MAX) throw std::runtime_error("Provided buffer is too large : " + std::to_string(size));
  cipher_->Update(input, size, out);
}

void Cipher::Finalize(std::vector<unsigned char>& out) { cipher_->Finalize(out); }

// The result holds this call's output alone and can be empty: 5 bytes given to a new decryption
// all go to the nonce.
std::vector<unsigned char> Cipher::Update(const std::vector<unsigned char>& input) {
  std::vector<unsigned char> out;
  Update(input.data(), input.size(), out);
  return out;
}

std::vector<unsigned char> Cipher::Finalize() {
  std::vector<unsigned char> out;
  Finalize(out);
  return out;
}

bool IsFIPSEnabled() {
  BOOLEAN enabled = 0;
  // A failed query counts as not enabled.
  return BCryptGetFipsAlgorithmMode(&enabled) == STATUS_SUCCESS && enabled != 0;
}

bool EnableFIPS() { return IsFIPSEnabled(); }

}  // namespace mvkfl::crypto
