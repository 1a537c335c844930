// Value readers and writers of RegistryKey.
#include <mvk/registry/registry_key.h>
#include <mvk/string/utf.h>

#include <cstring>
#include <stdexcept>

#include "registry/key_handle.h"
#include "registry/key_path.h"
#include "registry/value_data.h"

namespace mvk::registry {
namespace {

// Buffer length in UTF-16 units, 32768, with the terminating NUL included.
constexpr DWORD kExpandBufferUnits = 0x8000;

[[noreturn]] void ThrowNotOpen() { throw std::runtime_error("Invalid registry key"); }

// The text of a string value up to its first NUL, or nothing.
std::optional<std::u16string> ReadText(HKEY key, const std::u16string& name, DWORD* type) {
  // Gives nothing both for a failed read and for a value that is not a string. type tells the
  // caller whether the text may hold environment variables to expand.
  std::vector<uint8_t> data;
  if (detail::QueryValueBytes(key, name, type, &data) != ERROR_SUCCESS) return std::nullopt;
  if (*type != REG_SZ && *type != REG_EXPAND_SZ) return std::nullopt;
  std::u16string text = detail::UnitsOf(data);
  // c_str guarantees a terminator even when the stored data has none, so the length search stays
  // inside the string.
  text.resize(std::char_traits<char16_t>::length(text.c_str()));
  return text;
}

// A fixed-size integer value; nothing unless the value has this type and exactly this size.
template <class T>
std::optional<T> ReadFixed(HKEY key, const std::u16string& name, DWORD wanted) {
  T value{};
  DWORD type = REG_NONE, size = sizeof(T);
  // Stored data longer than T fails with ERROR_MORE_DATA; shorter data succeeds but reports a
  // smaller size. Both end as nothing: a REG_DWORD stored with 2 bytes is rejected by the size
  // test.
  const LONG status = RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  if (status != ERROR_SUCCESS || type != wanted || size != sizeof(T)) return std::nullopt;
  return value;
}

template <class T>
T ReadFixedOrThrow(HKEY key, const std::string& name, DWORD wanted, const char* sizeError, const char* typeError) {
  const std::u16string wide = mvk::string::Utf8ToUtf16(name);
  if (auto value = ReadFixed<T>(key, wide, wanted)) return *value;
  // ReadFixed does not say why it gave nothing, so the value is queried again to choose the error.
  T value{};
  DWORD type = REG_NONE, size = sizeof(T);
  const LONG status = RegQueryValueExW(key, wide.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  // A value of the right type but another size must not hand out a partly filled number.
  if ((status == ERROR_SUCCESS || status == ERROR_MORE_DATA) && type == wanted) throw std::runtime_error(sizeError);
  if (status != ERROR_SUCCESS) detail::ThrowRegistryError("Failed to read registry value", name, status);
  throw std::runtime_error(typeError);
}

// size is in bytes, and string callers must count the terminators in it.
void Write(HKEY key, const std::string& name, DWORD type, const void* data, size_t size) {
  const std::u16string wide = mvk::string::Utf8ToUtf16(name);
  const LONG status =
      RegSetValueExW(key, wide.c_str(), 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size));
  if (status != ERROR_SUCCESS) detail::ThrowRegistryError("Failed to write registry value", name, status);
}

// Reads a value that must have one type; the errors of the binary and multi-string readers.
std::vector<uint8_t> ReadTyped(HKEY key, const std::string& name, DWORD wanted, const char* typeError) {
  // An absent value or a failed read reports the system status; a successful read of another type
  // throws typeError.
  DWORD type = REG_NONE;
  std::vector<uint8_t> data;
  const LONG status = detail::QueryValueBytes(key, mvk::string::Utf8ToUtf16(name), &type, &data);
  if (status != ERROR_SUCCESS) detail::ThrowRegistryError("Failed to read registry value", name, status);
  if (type != wanted) throw std::runtime_error(typeError);
  return data;
}

}  // namespace

// Passing neither a data nor a size pointer asks just whether the value is there, so its type does
// not matter. A key that is not open gives false.
bool RegistryKey::ValueExists(const std::string& name) const {
  if (!handle_) return false;
  const std::u16string wide = mvk::string::Utf8ToUtf16(name);
  DWORD type = REG_NONE;
  return RegQueryValueExW(handle_->hkey.get(), wide.c_str(), nullptr, &type, nullptr, nullptr) == ERROR_SUCCESS;
}

// REG_EXPAND_SZ is accepted too, and its variables are returned unexpanded.
std::optional<std::string> RegistryKey::TryReadStringValue(const std::string& name) const {
  if (!handle_) return std::nullopt;
  DWORD type = REG_NONE;
  const auto text = ReadText(handle_->hkey.get(), mvk::string::Utf8ToUtf16(name), &type);
  if (!text) return std::nullopt;
  return mvk::string::Utf16ToUtf8(*text);
}

// Works like TryReadStringValue, but replaces environment variables when the value is
// REG_EXPAND_SZ. Plain REG_SZ text is returned as stored, percent signs included.
std::optional<std::string> RegistryKey::TryReadExpandedStringValue(const std::string& name) const {
  if (!handle_) return std::nullopt;
  DWORD type = REG_NONE;
  auto text = ReadText(handle_->hkey.get(), mvk::string::Utf8ToUtf16(name), &type);
  if (!text) return std::nullopt;
  if (type == REG_EXPAND_SZ) {
    std::u16string expanded(kExpandBufferUnits, u'\0');
    const DWORD count = ExpandEnvironmentStringsW(text->c_str(), expanded.data(), kExpandBufferUnits);
    // The count includes the NUL: for a result of C:\a it is 5 and the text is cut to 4 units.
    // Zero means failure and a larger count means the buffer was too small; the unexpanded text is
    // then returned.
    if (count >= 1 && count <= kExpandBufferUnits) {
      expanded.resize(count - 1);
      *text = std::move(expanded);
    }
  }
  return mvk::string::Utf16ToUtf8(*text);
}

// A missing value, another type and a wrong size all give nothing; ReadDWordValue tells them apart
// by its errors.
std::optional<int32_t> RegistryKey::TryReadDWordValue(const std::string& name) const {
  if (!handle_) return std::nullopt;
  return ReadFixed<int32_t>(handle_->hkey.get(), mvk::string::Utf8ToUtf16(name), REG_DWORD);
}

std::optional<int64_t> RegistryKey::TryReadQWordValue(const std::string& name) const {
  if (!handle_) return std::nullopt;
  return ReadFixed<int64_t>(handle_->hkey.get(), mvk::string::Utf8ToUtf16(name), REG_QWORD);
}

// The fallback stands in for a key that is not open, a missing value or a non-string type, but not
// for a failed expansion, which yields the raw text.
std::string RegistryKey::ReadExpandedStringValueOr(const std::string& name, const std::string& fallback) const {
  if (!handle_) return fallback;
  return TryReadExpandedStringValue(name).value_or(fallback);
}

std::string RegistryKey::ReadStringValue(const std::string& name) const {
  if (!handle_) ThrowNotOpen();
  if (auto text = TryReadStringValue(name)) return *text;
  // The attempt above hides its reason, so a size-only query finds it: a failed status is reported
  // as such, and success means that the value exists with another type.
  const std::u16string wide = mvk::string::Utf8ToUtf16(name);
  DWORD type = REG_NONE, size = 0;
  const LONG status = RegQueryValueExW(handle_->hkey.get(), wide.c_str(), nullptr, &type, nullptr, &size);
  if (status != ERROR_SUCCESS) detail::ThrowRegistryError("Failed to read registry value", name, status);
  throw std::runtime_error("Registry value is not a string type");
}

int32_t RegistryKey::ReadDWordValue(const std::string& name) const {
  if (!handle_) ThrowNotOpen();
  return ReadFixedOrThrow<int32_t>(handle_->hkey.get(), name, REG_DWORD, "Invalid DWORD registry value size",
                                   "Registry value is not a DWORD type");
}

int64_t RegistryKey::ReadQWordValue(const std::string& name) const {
  if (!handle_) ThrowNotOpen();
  return ReadFixedOrThrow<int64_t>(handle_->hkey.get(), name, REG_QWORD, "Invalid QWORD registry value size",
                                   "Registry value is not a QWORD type");
}

// The bytes are returned as stored, and an empty value gives an empty vector.
std::vector<uint8_t> RegistryKey::ReadBinaryValue(const std::string& name) const {
  if (!handle_) ThrowNotOpen();
  return ReadTyped(handle_->hkey.get(), name, REG_BINARY, "Registry value is not a binary type");
}

std::vector<std::string> RegistryKey::ReadMultiStringValue(const std::string& name) const {
  if (!handle_) ThrowNotOpen();
  const auto data = ReadTyped(handle_->hkey.get(), name, REG_MULTI_SZ, "Registry value is not a multi-string type");
  // The list ends at the first empty string, so whatever is stored behind it is not returned.
  return detail::ParseMultiString(detail::UnitsOf(data));
}

void RegistryKey::WriteStringValue(const std::string& name, const std::string& data) {
  // Name and text are checked before the handle, so an error thrown for bad UTF-8 takes precedence
  // over the one for a key that is not open.
  mvk::string::ValidateUtf8(name);
  mvk::string::ValidateUtf8(data);
  if (!handle_) ThrowNotOpen();
  const std::u16string text = mvk::string::Utf8ToUtf16(data);
  // The terminator is stored as well: "ab" becomes 3 units, or 6 bytes.
  Write(handle_->hkey.get(), name, REG_SZ, text.c_str(), (text.size() + 1) * sizeof(char16_t));
}

// The integer's own bytes are stored, 4 of them, which is the exact size that ReadFixed demands.
void RegistryKey::WriteDWordValue(const std::string& name, int32_t data) {
  mvk::string::ValidateUtf8(name);
  if (!handle_) ThrowNotOpen();
  Write(handle_->hkey.get(), name, REG_DWORD, &data, sizeof data);
}

void RegistryKey::WriteQWordValue(const std::string& name, int64_t data) {
  mvk::string::ValidateUtf8(name);
  if (!handle_) ThrowNotOpen();
  Write(handle_->hkey.get(), name, REG_QWORD, &data, sizeof data);
}

void RegistryKey::WriteBinaryValue(const std::string& name, const std::vector<uint8_t>& data) {
  mvk::string::ValidateUtf8(name);
  if (!handle_) ThrowNotOpen();
  Write(handle_->hkey.get(), name, REG_BINARY, data.data(), data.size());
}

void RegistryKey::WriteMultiStringValue(const std::string& name, const std::vector<std::string>& data) {
  mvk::string::ValidateUtf8(name);
  // Checks the whole list before anything is written.
  for (const auto& element : data) mvk::string::ValidateUtf8(element);
  if (!handle_) ThrowNotOpen();
  std::u16string units;
  for (const auto& element : data) {
    units += mvk::string::Utf8ToUtf16(element);
    units.push_back(u'\0');
  }
  // A further NUL closes the list: {"ab", "c"} becomes ab, NUL, c, NUL, NUL, which is 6 units or
  // 12 bytes. An empty list is stored as this single NUL.
  units.push_back(u'\0');
  Write(handle_->hkey.get(), name, REG_MULTI_SZ, units.data(), units.size() * sizeof(char16_t));
}

// Deleting a value that does not exist is an error and throws; callers that accept its absence can
// ask ValueExists first.
void RegistryKey::DeleteValue(const std::string& name) {
  if (!handle_) ThrowNotOpen();
  const std::u16string wide = mvk::string::Utf8ToUtf16(name);
  const LONG status = RegDeleteValueW(handle_->hkey.get(), wide.c_str());
  if (status != ERROR_SUCCESS) detail::ThrowRegistryError("Failed to delete registry value", name, status);
}

}  // namespace mvk::registry
