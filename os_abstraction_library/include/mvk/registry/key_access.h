// The access a caller asks for when it opens a registry key.
#pragma once

#include <cstdint>

namespace mvk::registry {

// Bit flags; bits other than these two are ignored.
enum class KeyAccess : uint32_t { Read = 1, Write = 2 };

constexpr KeyAccess operator|(KeyAccess a, KeyAccess b) noexcept {
  return static_cast<KeyAccess>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr KeyAccess operator&(KeyAccess a, KeyAccess b) noexcept {
  return static_cast<KeyAccess>(static_cast<uint32_t>(a) & static_cast<uint32_t>(b));
}

}  // namespace mvk::registry
