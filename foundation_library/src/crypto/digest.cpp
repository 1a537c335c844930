/*
 * Computes MD5, SHA-1, SHA-256 and SHA-512 digests through Windows CNG and writes bytes as hex
 * text. Constructing a Digest selects the provider, learns its two buffer lengths and creates the
 * hash; Update then adds data in call order and Finalize returns the result. Finalize ends the CNG
 * hash, so one Digest serves one message. The lengths are shared by the whole process, while the
 * hash and its buffers belong to a single Digest.
 */
#include <mvkfl/crypto/digest.h>
#include <mvkfl/crypto/provider_cache.h>
#include <mvkfl/string/string.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>

namespace mvkfl::crypto {

namespace {

// The failure text is a format string with one place for the status.
ULONG QueryDword(BCRYPT_ALG_HANDLE provider, const char16_t* property, const char* failure) {
  ULONG value = 0;
  ULONG written = 0;
  const NTSTATUS status =
      BCryptGetProperty(provider, property, reinterpret_cast<PUCHAR>(&value), sizeof(value), &written, 0);
  if (status != STATUS_SUCCESS) throw std::runtime_error(mvkfl::string::Format(failure, status));
  return value;
}

// The two lengths of a provider never change: asked once per kind, not per digest.
struct Lengths {
  std::atomic<ULONG> object{0};
  std::atomic<ULONG> hash{0};
};
// Static storage starts the lengths at 0, which CachedDword reads as not asked yet.
Lengths kLengths[8];

ULONG CachedDword(std::atomic<ULONG>& cached, BCRYPT_ALG_HANDLE provider, const char16_t* property,
                  const char* failure) {
  // Two threads may both see 0 and both query, but they store the same value. Relaxed order is
  // enough because no other data is published through it.
  ULONG value = cached.load(std::memory_order_relaxed);
  if (value == 0) {
    value = QueryDword(provider, property, failure);
    cached.store(value, std::memory_order_relaxed);
  }
  return value;
}

}  // namespace

// One allocation for a digest: the hash object and the result live inside the state when the
// provider's lengths fit, as they do for every algorithm here.
struct Digest::State {
  static constexpr size_t kInlineObject = 512;
  // SHA-512 has the longest result here, 512 / 8 = 64 bytes, which just fits.
  static constexpr size_t kInlineDigest = 64;

  BCRYPT_ALG_HANDLE provider = nullptr;  // borrowed from the cache
  BCRYPT_HASH_HANDLE hash = nullptr;
  ULONG objectLength = 0;
  ULONG digestLength = 0;
  std::vector<unsigned char> largeObject;  // only when the lengths do not fit inline
  std::vector<unsigned char> largeDigest;
  unsigned char object[kInlineObject];
  unsigned char digest[kInlineDigest];

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    // This body runs before the members are destroyed, so CNG can still use the hash object's
    // buffer, whether inline or in largeObject.
    if (hash != nullptr) BCryptDestroyHash(hash);
  }
  // Valid once objectLength is set and, above the limit, largeObject is sized: 512 bytes stay
  // inline, 513 go to the vector.
  unsigned char* Object() { return objectLength <= kInlineObject ? object : largeObject.data(); }
  unsigned char* Result() { return digestLength <= kInlineDigest ? digest : largeDigest.data(); }
};

Digest::Digest(Algorithm algorithm) {
  detail::ProviderKind kind;
  switch (algorithm) {
    case Algorithm::MD5: kind = detail::ProviderKind::MD5; break;
    case Algorithm::SHA1: kind = detail::ProviderKind::SHA1; break;
    case Algorithm::SHA256: kind = detail::ProviderKind::SHA256; break;
    case Algorithm::SHA512: kind = detail::ProviderKind::SHA512; break;
    default: throw std::runtime_error("Invalid digest algorithm provided");
  }
  // Not value-initialised: the hash object and the result are written before they are read.
  std::unique_ptr<State> state(new State);
  state->provider = detail::GetAlgorithmProvider(kind);
  Lengths& lengths = kLengths[static_cast<size_t>(kind) % 8];
  state->objectLength = CachedDword(lengths.object, state->provider, BCRYPT_OBJECT_LENGTH,
                                    "Failed to retrieve hash object length : %08X");
  state->digestLength =
      CachedDword(lengths.hash, state->provider, BCRYPT_HASH_LENGTH, "Failed to retrieve hash length : %08X");
  if (state->objectLength > State::kInlineObject) state->largeObject.resize(state->objectLength);
  if (state->digestLength > State::kInlineDigest) state->largeDigest.resize(state->digestLength);
  const NTSTATUS status =
      BCryptCreateHash(state->provider, &state->hash, state->Object(), state->objectLength, nullptr, 0, 0);
  if (status != STATUS_SUCCESS) {
    // The throw destroys the local state; the null keeps its destructor from destroying a hash
    // that was not created.
    state->hash = nullptr;
    throw std::runtime_error(mvkfl::string::Format("Failed to create hash object : %08X", status));
  }
  // Moving the pointer leaves State at its address, which CNG relies on: it works in the object
  // buffer until the hash is destroyed.
  state_ = std::move(state);
}

Digest::~Digest() = default;

void Digest::Update(const std::vector<unsigned char>& data) {
  // CNG takes a 32-bit length, so a larger size would be cut short by the cast below.
  if (data.size() > UINT32_MAX) throw std::runtime_error("Provided buffer is too large : " + std::to_string(data.size()));
  // CNG takes a non-const pointer but only reads the input.
  const NTSTATUS status =
      BCryptHashData(state_->hash, const_cast<PUCHAR>(data.data()), static_cast<ULONG>(data.size()), 0);
  if (status != STATUS_SUCCESS) throw std::runtime_error(mvkfl::string::Format("Failed to update hash data : %08X", status));
}

std::vector<unsigned char> Digest::Finalize() {
  unsigned char* result = state_->Result();
  const NTSTATUS status = BCryptFinishHash(state_->hash, result, state_->digestLength, 0);
  if (status != STATUS_SUCCESS)
    throw std::runtime_error(mvkfl::string::Format("Failed to finalize hash data : %08X", status));
  // Copies just the digest's own length: for SHA-256, 32 bytes of the 64-byte buffer.
  return std::vector<unsigned char>(result, result + state_->digestLength);
}

namespace digest {

// Writes two upper-case digits per byte, high half first: 0xAF gives 10 and 15, so "AF". Empty
// input gives an empty string.
std::string ToHex(const std::vector<unsigned char>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

}  // namespace digest

}  // namespace mvkfl::crypto
