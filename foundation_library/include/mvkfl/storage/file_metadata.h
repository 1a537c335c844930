// The 48-byte trailer of an encrypted file, and the marker that precedes it.
#pragma once

#include <mvkfl/export.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace mvkfl::storage {

enum class DigestType : uint8_t { None = 0, MD5 = 1, SHA1 = 2, SHA256 = 3 };
enum class CipherType : uint8_t { None = 0, AesGcm = 1 };

// All integers little-endian in the file. The defaults are what a file without a trailer reads as.
struct MVKFL_API FileMetadata {
  static constexpr uint32_t kMagic = 0x02014B56;
  static constexpr std::size_t kSize = 48;

  uint32_t magic = kMagic;
  uint16_t version = 1;
  uint8_t digestType = 0;
  uint8_t cipherType = 0;
  uint64_t plaintextLength = 0;
  uint64_t dataOffset = 0;
  uint64_t dataLength = 0;
  uint64_t digestOffset = 0;
  uint16_t digestLength = 0;

  std::array<unsigned char, kSize> Serialize() const;
  static FileMetadata Parse(const std::array<unsigned char, kSize>& bytes);
};

// "MVK" 05 06, written just before the trailer.
inline constexpr std::array<unsigned char, 5> kFileMarker = {0x4D, 0x56, 0x4B, 0x05, 0x06};

// The trailer's byte as a DigestType; above 3 throws mvkfl::util::Exception.
MVKFL_API DigestType ToDigestType(uint8_t value);

}  // namespace mvkfl::storage
