/*
 * Hands out BCrypt algorithm provider handles, opening an algorithm on its first request and
 * keeping the handle until static destruction. A request first reads a lock-free array indexed by
 * kind; on a miss it goes through a mutex-guarded map that opens the provider, and the handle is
 * then published to the array.
 */
#include <mvkfl/crypto/provider_cache.h>
#include <mvkfl/string/string.h>

#include <atomic>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace mvkfl::crypto::detail {

namespace {

struct ProviderEntry {
  const char16_t* name;
  ULONG flags;
};

// Indexed by the numeric value of ProviderKind, so the rows must keep that enum's order. SHA-512
// is opened for HMAC because BCryptDeriveKeyPBKDF2 needs such a handle.
constexpr ProviderEntry kProviders[] = {
    {BCRYPT_RNG_ALGORITHM, 0},    {BCRYPT_AES_ALGORITHM, 0},    {BCRYPT_MD5_ALGORITHM, 0},
    {BCRYPT_SHA1_ALGORITHM, 0},   {BCRYPT_SHA256_ALGORITHM, 0}, {BCRYPT_SHA512_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG},
};

// Keyed by the algorithm name alone: a name is opened once, with the flags of its kind.
class ProviderCache {
 public:
  ProviderCache() = default;
  ProviderCache(const ProviderCache&) = delete;
  ProviderCache& operator=(const ProviderCache&) = delete;

  ~ProviderCache() {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& entry : handles_) BCryptCloseAlgorithmProvider(entry.second, 0);
    handles_.clear();
  }

  BCRYPT_ALG_HANDLE Get(const ProviderEntry& entry) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = handles_.find(entry.name);
    if (found != handles_.end()) return found->second;
    BCRYPT_ALG_HANDLE handle = nullptr;
    const NTSTATUS status = BCryptOpenAlgorithmProvider(&handle, entry.name, nullptr, entry.flags);
    // A failure is not remembered, so the next request tries again.
    if (status != STATUS_SUCCESS)
      throw std::runtime_error(mvkfl::string::Format("Failed to open crypto provider : %08X", status));
    handles_.emplace(entry.name, handle);
    return handle;
  }

 private:
  std::mutex lock_;
  std::unordered_map<std::u16string, BCRYPT_ALG_HANDLE> handles_;
};

}  // namespace

BCRYPT_ALG_HANDLE GetAlgorithmProvider(ProviderKind kind) {
  const int index = static_cast<int>(kind);
  if (index < 0 || index >= static_cast<int>(std::size(kProviders)))
    throw std::runtime_error("Invalid crypto algorithm specified");
  // Once opened, a provider is read without the lock: every digest asks for one.
  static std::atomic<BCRYPT_ALG_HANDLE> opened[std::size(kProviders)];
  if (BCRYPT_ALG_HANDLE handle = opened[index].load(std::memory_order_acquire)) return handle;
  static ProviderCache cache;
  // Two threads that both miss the array meet at the cache's lock: the second finds the handle the
  // first opened, and both store the same value.
  BCRYPT_ALG_HANDLE handle = cache.Get(kProviders[index]);
  opened[index].store(handle, std::memory_order_release);
  return handle;
}

}  // namespace mvkfl::crypto::detail
