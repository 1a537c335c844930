#include "registry/snapshot.h"

#include <mvk/string/utf.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <variant>

#include "registry/key_path.h"
#include "registry/value_data.h"

namespace mvk::registry::detail {
namespace {

// A number of exactly the width of the variant's alternative I.
template <size_t I>
void DecodeFixed(ValueEntry& entry, ValueType type, const uint8_t* data, DWORD size, const char* sizeError) {
  std::variant_alternative_t<I, decltype(ValueEntry::data)> value;
  // The sizes must match exactly, since the copy below reads sizeof value bytes from data.
  if (size != sizeof value) throw std::runtime_error(sizeError);
  std::memcpy(&value, data, sizeof value);
  entry.type = type;
  entry.data.emplace<I>(value);
}

// The name in UTF-8, into out's own buffer when the name is ASCII.
void AssignName(std::string& out, const char16_t* units, DWORD length) {
  DWORD i = 0;
  while (i < length && units[i] < 0x80) ++i;
  if (i < length) {
    out = mvk::string::Utf16ToUtf8(std::u16string(units, length));
    return;
  }
  out.resize(length);
  for (i = 0; i < length; ++i) out[i] = static_cast<char>(units[i]);
}

// Decodes into entry, reusing the buffers it holds.
void Decode(ValueEntry& entry, const char16_t* name, DWORD nameLength, DWORD type, const uint8_t* data, DWORD size) {
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      std::u16string text = UnitsOf(data, size);
      // Trailing terminators go; embedded NULs stay.
      while (!text.empty() && text.back() == u'\0') text.pop_back();
      entry.type = ValueType::String;
      entry.data.emplace<0>(mvk::string::Utf16ToUtf8(text));
      break;
    }
    case REG_DWORD:
      DecodeFixed<1>(entry, ValueType::DWord, data, size, "Invalid DWORD registry value size");
      break;
    case REG_QWORD:
      DecodeFixed<2>(entry, ValueType::QWord, data, size, "Invalid QWORD registry value size");
      break;
    case REG_BINARY:
      entry.type = ValueType::Binary;
      // A buffer much larger than the data is not kept for it.
      if (auto* bytes = std::get_if<3>(&entry.data); bytes != nullptr && bytes->capacity() / 2 <= size + 4096)
        bytes->assign(data, data + size);
      else
        entry.data.emplace<3>(data, data + size);
      break;
    case REG_MULTI_SZ: {
      entry.type = ValueType::MultiString;
      entry.data.emplace<4>(ParseMultiString(UnitsOf(data, size)));
      break;
    }
    default:
      throw std::runtime_error("Unsupported registry value type for enumeration");
  }
  AssignName(entry.name, name, nameLength);
}

// Whether the UTF-16 name equals the UTF-8 one, without converting an ASCII name.
bool SameName(const char16_t* units, DWORD length, const std::string& name) {
  if (name.size() == length) {
    DWORD i = 0;
    while (i < length && units[i] < 0x80 && static_cast<unsigned char>(name[i]) == units[i]) ++i;
    if (i == length) return true;
    if (units[i] < 0x80 && static_cast<unsigned char>(name[i]) < 0x80) return false;
  }
  for (DWORD i = 0; i < length; ++i)
    if (units[i] >= 0x80) return mvk::string::Utf16ToUtf8(std::u16string(units, length)) == name;
  return false;
}

// The fixed-size and binary data of the entry compared as stored, so that an unchanged value
// costs no decoding. Any other value is decoded and compared.
bool SameStoredData(const ValueEntry& entry, DWORD type, const uint8_t* data, DWORD size, bool* decided) {
  *decided = true;
  switch (type) {
    case REG_BINARY: {
      const auto* bytes = std::get_if<3>(&entry.data);
      return bytes != nullptr && bytes->size() == size && (size == 0 || std::memcmp(bytes->data(), data, size) == 0);
    }
    case REG_DWORD:
      if (size == 4) {
        const auto* number = std::get_if<1>(&entry.data);
        return number != nullptr && std::memcmp(number, data, 4) == 0;
      }
      break;
    case REG_QWORD:
      if (size == 8) {
        const auto* number = std::get_if<2>(&entry.data);
        return number != nullptr && std::memcmp(number, data, 8) == 0;
      }
      break;
    default:
      break;
  }
  *decided = false;
  return false;
}

// About what the entries of a snapshot hold on the heap.
size_t HeldBytes(const std::string& name) { return name.capacity(); }
size_t HeldBytes(const ValueEntry& entry) {
  size_t bytes = entry.name.capacity();
  if (const auto* text = std::get_if<0>(&entry.data)) bytes += text->capacity();
  if (const auto* binary = std::get_if<3>(&entry.data)) bytes += binary->capacity();
  if (const auto* texts = std::get_if<4>(&entry.data))
    for (const auto& text : *texts) bytes += sizeof text + text.capacity();
  return bytes;
}
template <class T>
size_t HeldBytes(const std::vector<T>& entries) {
  size_t bytes = entries.capacity() * sizeof(T);
  for (const auto& entry : entries) bytes += HeldBytes(entry);
  return bytes;
}

// A key keeps the entries of at most this much of a retired snapshot of each kind.
constexpr size_t kMaxSpare = 64 << 20;

// Collects a snapshot. While every element read equals the one at its index in like, nothing is
// copied; the first that differs copies those before it and the rest are collected as read. New
// elements are made in the entries of spare, so their buffers are filled again.
template <class T>
class SnapshotBuilder {
 public:
  SnapshotBuilder(std::shared_ptr<const std::vector<T>> like, std::vector<T> spare, size_t count)
      : like_(std::move(like)), spare_(std::move(spare)) {
    if (like_ && like_->size() != count) like_.reset();
    if (!like_) fresh_.reserve(count);
  }

  // The element of like that the next one read is compared with; null when there is none.
  const T* Expected() const { return like_ ? &(*like_)[matched_] : nullptr; }
  void Matched() { ++matched_; }
  // Where the next element read goes, when it is not the expected one.
  T& Fresh() {
    if (like_) {
      fresh_.reserve(like_->size());
      for (size_t i = 0; i < matched_; ++i) Slot() = (*like_)[i];
      like_.reset();
    }
    return Slot();
  }

  std::shared_ptr<const std::vector<T>> Share(const std::shared_ptr<SnapshotMemory<T>>& memory) && {
    if (like_) return std::move(like_);
    return {new std::vector<T>(std::move(fresh_)), Retire{memory}};
  }
  std::vector<T> Take() && {
    if (like_) return *like_;
    return std::move(fresh_);
  }
  // The spare entries, when none was used.
  std::vector<T> Unused() && { return used_ ? std::vector<T>() : std::move(spare_); }

 private:
  T& Slot() {
    if (fresh_.size() < spare_.size()) {
      used_ = true;
      return fresh_.emplace_back(std::move(spare_[fresh_.size()]));
    }
    return fresh_.emplace_back();
  }

  // Hands the entries of a snapshot no one holds any more back to its key, unless they are too
  // much to keep or the key is gone.
  struct Retire {
    std::weak_ptr<SnapshotMemory<T>> memory;
    void operator()(const std::vector<T>* snapshot) const noexcept {
      // Made non-const in Share, so taking it back is sound.
      std::vector<T> entries = std::move(*const_cast<std::vector<T>*>(snapshot));
      delete snapshot;
      if (HeldBytes(entries) > kMaxSpare) return;
      if (const auto held = memory.lock()) {
        std::lock_guard<std::mutex> lock(held->mutex);
        held->spare.swap(entries);
      }
    }
  };

  std::shared_ptr<const std::vector<T>> like_;
  size_t matched_ = 0;
  std::vector<T> fresh_;
  std::vector<T> spare_;
  bool used_ = false;
};

SnapshotBuilder<std::string> ReadSubkeyNames(HKEY key, const std::string& path,
                                             std::shared_ptr<const std::vector<std::string>> like,
                                             std::vector<std::string> spare) {
  DWORD count = 0, longest = 0;
  LONG status = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count, &longest, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
  if (status != ERROR_SUCCESS) ThrowRegistryError("Failed to query registry key", path, status);
  SnapshotBuilder<std::string> names(std::move(like), std::move(spare), count);
  std::u16string buffer(static_cast<size_t>(longest) + 1, u'\0');
  for (DWORD i = 0; i < count; ++i) {
    DWORD length = longest + 1;
    status = RegEnumKeyExW(key, i, buffer.data(), &length, nullptr, nullptr, nullptr, nullptr);
    if (status != ERROR_SUCCESS) ThrowRegistryError("Failed to enumerate registry subkeys", path, status);
    const std::string* expected = names.Expected();
    if (expected != nullptr && SameName(buffer.data(), length, *expected))
      names.Matched();
    else
      AssignName(names.Fresh(), buffer.data(), length);
  }
  return names;
}

SnapshotBuilder<ValueEntry> ReadValues(HKEY key, const std::string& path,
                                       std::shared_ptr<const std::vector<ValueEntry>> like,
                                       std::vector<ValueEntry> spare) {
  DWORD count = 0, longestName = 0, largestData = 0;
  LONG status = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &longestName,
                                 &largestData, nullptr, nullptr);
  if (status != ERROR_SUCCESS) ThrowRegistryError("Failed to query registry key", path, status);
  SnapshotBuilder<ValueEntry> values(std::move(like), std::move(spare), count);
  std::u16string name(static_cast<size_t>(longestName) + 1, u'\0');
  std::vector<uint8_t> data(largestData > 0 ? largestData : 1);
  for (DWORD i = 0; i < count; ++i) {
    DWORD nameLength = longestName + 1;
    DWORD dataSize = static_cast<DWORD>(data.size());
    DWORD type = REG_NONE;
    status = RegEnumValueW(key, i, name.data(), &nameLength, nullptr, &type, data.data(), &dataSize);
    if (status != ERROR_SUCCESS) ThrowRegistryError("Failed to enumerate registry values", path, status);
    const ValueEntry* expected = values.Expected();
    if (expected != nullptr && SameName(name.data(), nameLength, expected->name)) {
      bool decided = false;
      const bool same = SameStoredData(*expected, type, data.data(), dataSize, &decided);
      if (decided && same) {
        values.Matched();
        continue;
      }
      if (!decided) {
        ValueEntry entry;
        Decode(entry, name.data(), nameLength, type, data.data(), dataSize);
        if (SameEntry(entry, *expected))
          values.Matched();
        else
          values.Fresh() = std::move(entry);
        continue;
      }
    }
    Decode(values.Fresh(), name.data(), nameLength, type, data.data(), dataSize);
  }
  return values;
}

// Reads anew through read(like, spare), sharing or filling in what memory kept. No lock is held
// while the key is read or while a snapshot may be released.
template <class T, class Read>
std::shared_ptr<const std::vector<T>> Shared(const std::shared_ptr<SnapshotMemory<T>>& memory, Read read) {
  std::shared_ptr<const std::vector<T>> like;
  std::vector<T> spare;
  {
    std::lock_guard<std::mutex> lock(memory->mutex);
    like = memory->last.lock();
    spare.swap(memory->spare);
  }
  SnapshotBuilder<T> builder = read(std::move(like), std::move(spare));
  auto snapshot = std::move(builder).Share(memory);
  std::vector<T> unused = std::move(builder).Unused();
  std::lock_guard<std::mutex> lock(memory->mutex);
  memory->last = snapshot;
  if (memory->spare.empty()) memory->spare.swap(unused);
  return snapshot;
}

}  // namespace

std::vector<std::string> SnapshotSubkeyNames(HKEY key, const std::string& path) {
  return ReadSubkeyNames(key, path, nullptr, {}).Take();
}

std::vector<ValueEntry> SnapshotValues(HKEY key, const std::string& path) {
  return ReadValues(key, path, nullptr, {}).Take();
}

std::shared_ptr<const std::vector<std::string>> SharedSubkeyNames(
    HKEY key, const std::string& path, const std::shared_ptr<SnapshotMemory<std::string>>& memory) {
  return Shared(memory, [&](auto like, auto spare) { return ReadSubkeyNames(key, path, std::move(like), std::move(spare)); });
}

std::shared_ptr<const std::vector<ValueEntry>> SharedValues(HKEY key, const std::string& path,
                                                           const std::shared_ptr<SnapshotMemory<ValueEntry>>& memory) {
  return Shared(memory, [&](auto like, auto spare) { return ReadValues(key, path, std::move(like), std::move(spare)); });
}

// Created on first use and then shared, so default iterators need no vector of their own.
const std::shared_ptr<const std::vector<std::string>>& EmptyKeySnapshot() {
  static const std::shared_ptr<const std::vector<std::string>> empty = std::make_shared<std::vector<std::string>>();
  return empty;
}

const std::shared_ptr<const std::vector<ValueEntry>>& EmptyValueSnapshot() {
  static const std::shared_ptr<const std::vector<ValueEntry>> empty = std::make_shared<std::vector<ValueEntry>>();
  return empty;
}

// Data counts as well as name and type, so snapshots taken before and after a value changed
// differ.
bool SameEntry(const ValueEntry& a, const ValueEntry& b) {
  return a.name == b.name && a.type == b.type && a.data == b.data;
}

}  // namespace mvk::registry::detail

