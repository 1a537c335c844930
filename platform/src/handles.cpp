#include <win32/handles.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace {

struct HandleTable {
  std::shared_mutex mutex;
  std::unordered_map<uintptr_t, std::shared_ptr<win32::HandleObject>> objects;
  // Multiples of 4 as on Windows, far from the pseudo handles (-1, -2) and from null.
  uintptr_t next = 0x1000;
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;  // outlives objects closed during exit
  return *table;
}

}  // namespace

namespace win32 {

HandleObject::~HandleObject() = default;

HANDLE insert_handle(std::shared_ptr<HandleObject> object) {
  HandleTable& table = Table();
  std::unique_lock lock(table.mutex);
  const uintptr_t value = table.next;
  table.next += 4;
  table.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<HandleObject> find_handle(HANDLE handle) noexcept {
  HandleTable& table = Table();
  std::shared_lock lock(table.mutex);
  auto it = table.objects.find(reinterpret_cast<uintptr_t>(handle));
  return it == table.objects.end() ? nullptr : it->second;
}

std::shared_ptr<HandleObject> remove_handle(HANDLE handle, bool (*accept)(const HandleObject&)) noexcept {
  HandleTable& table = Table();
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
