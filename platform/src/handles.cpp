#include <win32/handles.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace {

struct Shard {
  std::shared_mutex mutex;
  std::unordered_map<uintptr_t, std::shared_ptr<win32::HandleObject>> objects;
};

// Shards by handle value, so that threads working on their own handles do not meet on one lock.
struct Handles {
  static constexpr size_t kShards = 16;
  Shard shards[kShards];
  // Multiples of 4 as on Windows, far from the pseudo handles (-1, -2) and from null.
  std::atomic<uintptr_t> next{0x1000};
  Shard& Of(uintptr_t value) { return shards[(value >> 2) % kShards]; }
};

Handles& TheHandles() {
  static Handles* handles = new Handles;  // outlives objects closed during exit
  return *handles;
}

}  // namespace

namespace win32 {

HandleObject::~HandleObject() = default;

HANDLE insert_handle(std::shared_ptr<HandleObject> object) {
  Handles& handles = TheHandles();
  const uintptr_t value = handles.next.fetch_add(4);
  Shard& table = handles.Of(value);
  std::unique_lock lock(table.mutex);
  table.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<HandleObject> find_handle(HANDLE handle) noexcept {
  Shard& table = TheHandles().Of(reinterpret_cast<uintptr_t>(handle));
  std::shared_lock lock(table.mutex);
  auto it = table.objects.find(reinterpret_cast<uintptr_t>(handle));
  return it == table.objects.end() ? nullptr : it->second;
}

std::shared_ptr<HandleObject> remove_handle(HANDLE handle, bool (*accept)(const HandleObject&)) noexcept {
  Shard& table = TheHandles().Of(reinterpret_cast<uintptr_t>(handle));
  std::shared_ptr<HandleObject> object;
  {
    std::unique_lock lock(table.mutex);
    auto it = table.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it == table.objects.end() || !accept(*it->second)) return nullptr;
    object = std::move(it->second);
    table.objects.erase(it);
  }
  return object;  // released outside the lock: a destructor may close other handles
}

}  // namespace win32
