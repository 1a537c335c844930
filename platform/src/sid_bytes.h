// The binary form of SIDs (revision, sub-authority count, 48-bit authority, 32-bit sub-authorities)
// for the calls that hand SIDs over as PSID.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace win32::detail {

// "S-1-<authority>-<sub>..." as bytes; empty when the text is not a SID.
inline std::vector<uint8_t> SidBytes(const std::string& text) {
  if (text.rfind("S-1-", 0) != 0) return {};
  std::vector<uint64_t> parts;
  size_t p = 4;
  while (p <= text.size()) {
    size_t end = text.find('-', p);
    if (end == std::string::npos) end = text.size();
    if (end == p || end - p > 15) return {};
    uint64_t value = 0;
    for (size_t i = p; i < end; ++i) {
      if (text[i] < '0' || text[i] > '9') return {};
      value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    parts.push_back(value);
    p = end + 1;
  }
  if (parts.empty() || parts.size() > 16 || parts[0] > 0xFFFFFFFFFFFFull) return {};
  std::vector<uint8_t> sid = {1, static_cast<uint8_t>(parts.size() - 1)};
  for (int shift = 40; shift >= 0; shift -= 8) sid.push_back(static_cast<uint8_t>(parts[0] >> shift));
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i] > 0xFFFFFFFFull) return {};
    for (int shift = 0; shift < 32; shift += 8) sid.push_back(static_cast<uint8_t>(parts[i] >> shift));
  }
  return sid;
}

// The text of a binary SID; "" when it is not one (wrong revision, too many sub-authorities).
inline std::string SidText(const void* sid) {
  if (sid == nullptr) return {};
  const auto* b = static_cast<const uint8_t*>(sid);
  if (b[0] != 1 || b[1] > 15) return {};
  uint64_t authority = 0;
  for (int i = 2; i < 8; ++i) authority = (authority << 8) | b[i];
  std::string text = "S-1-" + std::to_string(authority);
  for (int i = 0; i < b[1]; ++i) {
    const uint8_t* s = b + 8 + 4 * i;
    const uint32_t value = static_cast<uint32_t>(s[0]) | static_cast<uint32_t>(s[1]) << 8 |
                           static_cast<uint32_t>(s[2]) << 16 | static_cast<uint32_t>(s[3]) << 24;
    text += "-" + std::to_string(value);
  }
  return text;
}

inline size_t SidLength(const void* sid) { return 8 + 4 * static_cast<size_t>(static_cast<const uint8_t*>(sid)[1]); }

}  // namespace win32::detail
