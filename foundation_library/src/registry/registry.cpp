/*
 * Reads and writes typed registry values by way of two functions that deal only in raw bytes,
 * GetValue and SetValue. The public functions pick the registry type and convert between C++
 * values and those bytes, with integers in little-endian order and text ending in NUL. Failures
 * are thrown as std::runtime_error, which Exists turns into false. The public functions take the
 * value name before the subkey and the detail functions take them the other way round, and since
 * both are strings the compiler won't notice a swap.
 */
#include <mvkfl/os/error.h>
#include <mvkfl/registry/registry.h>

#include <fmt/format.h>

#include <stdexcept>

namespace mvkfl::registry {

namespace {

// An empty subkey stands for the root itself and an empty value name for the key's default value,
// both of which Windows expects as null.
const char* OrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

// The restriction that admits exactly the stored type, to check what the registry handed back.
DWORD RestrictionOf(DWORD type) {
  switch (type) {
    case REG_NONE: return RRF_RT_REG_NONE;
    case REG_SZ: return RRF_RT_REG_SZ;
    case REG_EXPAND_SZ: return RRF_RT_REG_EXPAND_SZ;
    case REG_BINARY: return RRF_RT_REG_BINARY;
    case REG_DWORD: return RRF_RT_REG_DWORD;
    case REG_MULTI_SZ: return RRF_RT_REG_MULTI_SZ;
    case REG_QWORD: return RRF_RT_REG_QWORD;
    default: return RRF_RT_ANY;
  }
}

template <typename T>
T Number(const std::vector<uint8_t>& bytes) {
  // A value of another width is refused: fewer bytes would give a number the value never held.
  if (bytes.size() != sizeof(T))
    throw std::runtime_error(fmt::format(
        "Refusing to convert number from byte vector. Bytes expected {}. Bytes received {}.", sizeof(T), bytes.size()));
  uint64_t value = 0;
  // The lowest byte comes first: 2A 01 00 00 gives 42 + 256 = 298. Each byte is widened to 64 bits
  // before the shift, because a shift of 32 or more would be undefined on an int.
  for (size_t i = 0; i < bytes.size(); ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return static_cast<T>(value);
}

// The stored size of registry text includes its terminator, so "ab" becomes the three bytes 61 62
// 00.
std::vector<uint8_t> TextBytes(const std::string& text) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

}  // namespace

namespace detail {

std::string DescribeValueType(unsigned long type) {
  switch (type) {
    case REG_SZ: return "a string";
    case REG_EXPAND_SZ: return "an unexpanded string";
    case REG_BINARY: return "binary data";
    case REG_DWORD: return "a 32-bit integer";
    case REG_MULTI_SZ: return "a vector of strings";
    case REG_QWORD: return "a 64-bit integer";
    default: return "an unknown data type";
  }
}

// Compares the whole mask, not single bits, so it knows just the combinations the getters below
// pass. RRF_RT_ANY, as used by Exists, gets the default text.
std::string DescribeRestriction(unsigned long restriction) {
  switch (restriction) {
    case RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ: return "a string or unexpanded string";
    case RRF_RT_REG_BINARY: return "binary data";
    case RRF_RT_REG_DWORD: return "a 32-bit integer";
    case RRF_RT_REG_MULTI_SZ: return "a vector of strings";
    case RRF_RT_REG_QWORD: return "a 64-bit integer";
    default: return "an unknown data type";
  }
}

// Asks for the size first and then for the data, returning exactly the bytes the second call
// stored. The restriction limits which types Windows will deliver, and a value of another type
// ends in an exception.
std::vector<uint8_t> GetValue(const HKEY& root, const std::string& subkey, const std::string& valueName,
                              unsigned long restriction) {
  const DWORD flags = static_cast<DWORD>(restriction);
  DWORD size = 0;
  LSTATUS status = RegGetValueA(root, OrNull(subkey), OrNull(valueName), flags, nullptr, nullptr, &size);
  if (status != ERROR_SUCCESS)
    throw std::runtime_error(fmt::format("Failed to get the size for subkey '{}' for value '{}' with error: '{}'",
                                         subkey, valueName, os::GetErrMsg(static_cast<unsigned>(status))));
  if (flags & (RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ)) ++size;  // room for a terminator

  std::vector<uint8_t> buffer(size, 0);
  DWORD type = REG_NONE;
  // Goes in as the capacity of the buffer and comes back as the number of bytes stored. If the
  // value has outgrown the buffer since the first call, the second one fails and the function
  // throws.
  DWORD read = size;
  status = RegGetValueA(root, OrNull(subkey), OrNull(valueName), flags, &type, buffer.data(), &read);
  if (status != ERROR_SUCCESS)
    throw std::runtime_error(fmt::format("Failed to retrieve {} for subkey '{}' for value '{}' with error: '{}'",
                                         DescribeRestriction(restriction), subkey, valueName,
                                         os::GetErrMsg(static_cast<unsigned>(status))));
  // The value may have changed between the two calls: keep only what the second one stored, and
  // only when its type is one the caller asked for.
  if ((RestrictionOf(type) & flags) == 0 || read > size)
    throw std::runtime_error(fmt::format("Failed to retrieve {} for subkey '{}' for value '{}' with error: '{}'",
                                         DescribeRestriction(restriction), subkey, valueName,
                                         os::GetErrMsg(ERROR_UNSUPPORTED_TYPE)));
  buffer.resize(read);
  return buffer;
}

// Stores the bytes as they are, so the caller must already have added the terminators that the
// type calls for.
void SetValue(const HKEY& root, const std::string& subkey, const std::string& valueName, unsigned long type,
              const std::vector<uint8_t>& bytes) {
  const LSTATUS status = RegSetKeyValueA(root, OrNull(subkey), OrNull(valueName), static_cast<DWORD>(type),
                                         bytes.data(), static_cast<DWORD>(bytes.size()));
  if (status != ERROR_SUCCESS)
    throw std::runtime_error(fmt::format("Failed to set {} for subkey '{}' for value '{}' with error: '{}'",
                                         DescribeValueType(type), subkey, valueName,
                                         os::GetErrMsg(static_cast<unsigned>(status))));
}

}  // namespace detail

// Keeps the text up to the first NUL, so terminators never end up in the result: 61 62 00 00 gives
// "ab". Data without a NUL is taken whole, and empty data gives an empty string.
std::string GetString(const HKEY& root, const std::string& valueName, const std::string& subkey) {
  const std::vector<uint8_t> bytes =
      detail::GetValue(root, subkey, valueName, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ);
  size_t end = 0;
  while (end < bytes.size() && bytes[end] != 0) ++end;
  return std::string(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(end));
}

std::vector<uint8_t> GetBinary(const HKEY& root, const std::string& valueName, const std::string& subkey) {
  return detail::GetValue(root, subkey, valueName, RRF_RT_REG_BINARY);
}

int GetInt32(const HKEY& root, const std::string& valueName, const std::string& subkey) {
  return Number<int32_t>(detail::GetValue(root, subkey, valueName, RRF_RT_REG_DWORD));
}

long long GetInt64(const HKEY& root, const std::string& valueName, const std::string& subkey) {
  return Number<int64_t>(detail::GetValue(root, subkey, valueName, RRF_RT_REG_QWORD));
}

std::vector<std::string> GetMultiString(const HKEY& root, const std::string& valueName, const std::string& subkey) {
  const std::vector<uint8_t> bytes = detail::GetValue(root, subkey, valueName, RRF_RT_REG_MULTI_SZ);
  // NUL-separated strings up to the empty one that closes the list; a last string without its
  // terminator is kept.
  std::vector<std::string> strings;
  size_t start = 0;
  // For the bytes 61 62 00 63 00 00 the first pass takes "ab" and moves start to 3, the second
  // takes "c" and moves it to 5, and the third finds an empty string and stops.
  while (start < bytes.size()) {
    size_t end = start;
    while (end < bytes.size() && bytes[end] != 0) ++end;
    if (end == start) break;
    strings.emplace_back(bytes.begin() + static_cast<ptrdiff_t>(start), bytes.begin() + static_cast<ptrdiff_t>(end));
    start = end + 1;
  }
  return strings;
}

// With an empty value name the question is whether the key can be opened for reading, not whether
// it has a default value. False can also mean that access was denied, because every exception is
// swallowed.
bool Exists(const HKEY& root, const std::string& valueName, const std::string& subkey) {
  try {
    if (!valueName.empty()) {
      detail::GetValue(root, subkey, valueName, RRF_RT_ANY);
      return true;
    }
    // The temporary RegKey closes the key again before the function returns.
    return static_cast<bool>(GetKeyWithPerms(root, KEY_READ, subkey));
  } catch (...) {
    return false;
  }
}

void Set(const HKEY& root, const std::string& data, const std::string& valueName, const std::string& subkey) {
  detail::SetValue(root, subkey, valueName, REG_SZ, TextBytes(data));
}

void SetExpanded(const HKEY& root, const std::string& data, const std::string& valueName, const std::string& subkey) {
  detail::SetValue(root, subkey, valueName, REG_EXPAND_SZ, TextBytes(data));
}

void Set(const HKEY& root, const std::vector<uint8_t>& data, const std::string& valueName, const std::string& subkey) {
  detail::SetValue(root, subkey, valueName, REG_BINARY, data);
}

// Writes each string with its own NUL and one more to close the list: "ab" and "c" become 61 62 00
// 63 00 00. An empty vector is stored as a single NUL. An empty string among the elements would
// read back in GetMultiString as the end of the list.
void Set(const HKEY& root, const std::vector<std::string>& data, const std::string& valueName,
         const std::string& subkey) {
  std::vector<uint8_t> bytes;
  for (const std::string& text : data) {
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0);
  }
  bytes.push_back(0);
  detail::SetValue(root, subkey, valueName, REG_MULTI_SZ, bytes);
}

void Set(const HKEY& root, int data, const std::string& valueName, const std::string& subkey) {
  std::vector<uint8_t> bytes(4);
  // The reverse of Number: 298 is stored as 2A 01 00 00. The cast to unsigned makes the shifts
  // work on the plain bit pattern, so -1 becomes four FF bytes.
  for (size_t i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(static_cast<uint32_t>(data) >> (8 * i));
  detail::SetValue(root, subkey, valueName, REG_DWORD, bytes);
}

void Set(const HKEY& root, long long data, const std::string& valueName, const std::string& subkey) {
  std::vector<uint8_t> bytes(8);
  // Shifts reach 56 bits here, so the value is cast to a 64-bit unsigned type first. GetInt64
  // requires exactly these 8 bytes.
  for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(data) >> (8 * i));
  detail::SetValue(root, subkey, valueName, REG_QWORD, bytes);
}

}  // namespace mvkfl::registry
