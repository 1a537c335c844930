/*
 * Converts the file trailer between its fields and a fixed-size byte array with little-endian
 * numbers at fixed offsets. Serialize and Parse must keep the same offsets, or files already
 * written become unreadable.
 */
#include <mvkfl/storage/file_metadata.h>
#include <mvkfl/util/exception.h>

#include <string>

namespace mvkfl::storage {

namespace {

// Writes the lowest byte first whatever the host's byte order: the 32-bit value 0x01020304 becomes
// 04 03 02 01.
template <typename T>
void Put(unsigned char* at, T value) {
  for (size_t i = 0; i < sizeof(T); ++i) at[i] = static_cast<unsigned char>(static_cast<uint64_t>(value) >> (8 * i));
}

template <typename T>
T Get(const unsigned char* at) {
  uint64_t value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<uint64_t>(at[i]) << (8 * i);
  return static_cast<T>(value);
}

}  // namespace

// The fields fill bytes 0 to 41; anything after them stays zero.
std::array<unsigned char, FileMetadata::kSize> FileMetadata::Serialize() const {
  std::array<unsigned char, kSize> bytes{};
  Put(&bytes[0], magic);
  Put(&bytes[4], version);
  bytes[6] = digestType;
  bytes[7] = cipherType;
  Put(&bytes[8], plaintextLength);
  Put(&bytes[16], dataOffset);
  Put(&bytes[24], dataLength);
  Put(&bytes[32], digestOffset);
  Put(&bytes[40], digestLength);
  return bytes;
}

// Decodes without checking, so the caller must judge the magic, version and offsets.
FileMetadata FileMetadata::Parse(const std::array<unsigned char, kSize>& bytes) {
  FileMetadata trailer;
  trailer.magic = Get<uint32_t>(&bytes[0]);
  trailer.version = Get<uint16_t>(&bytes[4]);
  trailer.digestType = bytes[6];
  trailer.cipherType = bytes[7];
  trailer.plaintextLength = Get<uint64_t>(&bytes[8]);
  trailer.dataOffset = Get<uint64_t>(&bytes[16]);
  trailer.dataLength = Get<uint64_t>(&bytes[24]);
  trailer.digestOffset = Get<uint64_t>(&bytes[32]);
  trailer.digestLength = Get<uint16_t>(&bytes[40]);
  return trailer;
}

// Rejects values above 3 before the cast.
DigestType ToDigestType(uint8_t value) {
  if (value > 3)
    throw util::Exception("Storage recieved unsupported DigestType: " + std::to_string(value), "src/storage/file_metadata",
                          26);
  return static_cast<DigestType>(value);
}

}  // namespace mvkfl::storage
