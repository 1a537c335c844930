/*
 * Returns the installation's identifier, creating it on first use: the stored value is read, and
 * when it is missing or empty a new GUID is set and written to the store. Any std::exception on
 * the way reaches the caller as a util::Exception.
 */
#include <mvkfl/telemetry/telemetry.h>
#include <mvkfl/util/exception.h>
#include <mvkfl/uuid/uuid.h>

#include <win32/com.h>

#include <fmt/format.h>
#include <system_error>

namespace mvkfl::telemetry {

namespace {

constexpr char kSource[] = "src/telemetry/win/install_uuid";

std::string NewGuidText() {
  GUID guid{};
  if (const HRESULT hr = CoCreateGuid(&guid); hr != S_OK)
    throw std::system_error(hr, std::system_category(), "CoCreateGuid failed");
  return fmt::format("{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", guid.Data1, guid.Data2,
                     guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                     guid.Data4[5], guid.Data4[6], guid.Data4[7]);
}

}  // namespace

std::string GetInstallUuid() {
  try {
    auto& store = uuid::Uuids::GetInstance();
    if (const auto stored = store.Get(uuid::Uuid::Install); stored && !stored->empty()) return *stored;
    const std::string fresh = NewGuidText();
    // Set must come first: Write is given only the key, so the new value has to be in the store by
    // then.
    store.Set(uuid::Uuid::Install, fresh);
    store.Write(uuid::Uuid::Install);
    return fresh;
  } catch (const std::exception& e) {
    throw util::Exception(fmt::format("Failed to get install UUID : {}", e.what()), kSource, __LINE__);
  }
}

}  // namespace mvkfl::telemetry
