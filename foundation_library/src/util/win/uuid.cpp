#include <mvkfl/registry/registry.h>
#include <mvkfl/testing/reset.h>
#include <mvkfl/util/exception.h>
#include <mvkfl/uuid/uuid.h>

#include <fmt/format.h>

#include <exception>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace mvkfl::uuid {

namespace {

const char kSubkey[] = "SOFTWARE\\Morvik-OXT";
const char kSource[] = "src/util/win/uuid";

struct Slot {
  std::string value;
  bool known = false;  // set or read at least once
};

}  // namespace

struct Uuids::Impl {
  // Nesting order: registryLock, then valueLock; never the other way round.
  mutable std::shared_mutex valueLock;
  std::shared_mutex registryLock;
  Slot agent;
  Slot install;
  std::unordered_map<Uuid, std::string> valueNames{{Uuid::Agent, "AgentUUID"}, {Uuid::Install, "InstallUUID"}};

  Slot* SlotOf(Uuid id) {
    if (id == Uuid::Agent) return &agent;
    if (id == Uuid::Install) return &install;
    return nullptr;
  }
};

Uuids::Uuids() : impl_(std::make_unique<Impl>()) {}

Uuids::~Uuids() = default;

Uuids& Uuids::GetInstance() {
  static Uuids instance;
  return instance;
}

// An id with a slot gives its string even when nothing was set yet, so an empty string can mean
// unknown; nullopt means the id has no slot.
std::optional<std::string> Uuids::Get(Uuid id) const {
  std::shared_lock<std::shared_mutex> guard(impl_->valueLock);
  const Slot* slot = impl_->SlotOf(id);
  if (slot == nullptr) return std::nullopt;
  return slot->value;
}

void Uuids::Set(Uuid id, const std::string& value) {
  std::unique_lock<std::shared_mutex> guard(impl_->valueLock);
  Slot* slot = impl_->SlotOf(id);
  if (slot == nullptr) return;
  slot->value = value;
  slot->known = true;
}

void Uuids::Read() {
  std::unique_lock<std::shared_mutex> registryGuard(impl_->registryLock);
  try {
    for (const auto& [id, name] : impl_->valueNames) {
      // A value absent from the registry leaves its slot as it was, including a string set earlier
      // in memory.
      if (!registry::Exists(HKEY_LOCAL_MACHINE, name, kSubkey)) continue;
      Set(id, registry::GetString(HKEY_LOCAL_MACHINE, name, kSubkey));
    }
  } catch (const std::exception& e) {
    throw util::Exception(fmt::format("Failed to read UUID: {}", e.what()), kSource, __LINE__);
  }
}

void Uuids::Write(std::optional<Uuid> id) {
  if (!id) return;
  const auto name = impl_->valueNames.find(*id);
  if (name == impl_->valueNames.end()) return;
  std::unique_lock<std::shared_mutex> registryGuard(impl_->registryLock);
  // Copied out so that valueLock is released before the registry call.
  std::string value;
  {
    std::shared_lock<std::shared_mutex> valueGuard(impl_->valueLock);
    const Slot* slot = impl_->SlotOf(*id);
    // Without this, a slot that was never set or read would put an empty string over the
    // registry's value.
    if (!slot->known) return;
    value = slot->value;
  }
  try {
    registry::Set(HKEY_LOCAL_MACHINE, value, name->second, kSubkey);
  } catch (const std::exception& e) {
    throw util::Exception(fmt::format("Failed to write UUID: {}", e.what()), kSource, __LINE__);
  }
}

}  // namespace mvkfl::uuid

void mvkfl::test_hooks::ResetIdentifiers() {
  auto& impl = *uuid::Uuids::GetInstance().impl_;
  std::unique_lock<std::shared_mutex> registryGuard(impl.registryLock);
  std::unique_lock<std::shared_mutex> valueGuard(impl.valueLock);
  impl.agent = {};
  impl.install = {};
}
