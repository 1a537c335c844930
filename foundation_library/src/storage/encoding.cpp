/*
 * Reads up to n bytes from a stream and returns them as UTF-8 text without their byte order mark.
 * GetUtf8String fetches the bytes, lets the mark choose the encoding and converts only UTF-16;
 * text without a mark is passed on as it is.
 */
#include <mvkfl/storage/encoding.h>
#include <mvkfl/string/string.h>
#include <mvkfl/util/exception.h>

#include <cstdint>
#include <ios>

namespace mvkfl::storage::encoding {

namespace {

constexpr const char* kSource = "src/storage/encoding";
// Callers match this exception by its file and line.
constexpr int kOddLengthLine = 92;

enum class Encoding { None = 0, Utf8 = 1, Utf16Le = 2, Utf16Be = 3 };

struct Mark {
  Encoding encoding;
  size_t length;
};

// The first up to four bytes as a little-endian number, missing bytes zero; tested UTF-8 first.
Mark DetectMark(const std::vector<unsigned char>& bytes) {
  uint32_t head = 0;
  for (size_t i = 0; i < bytes.size() && i < 4; ++i) head |= static_cast<uint32_t>(bytes[i]) << (8 * i);
  // EF BB BF reads as 0xBFBBEF because the first byte is the lowest; likewise FF FE gives 0xFEFF,
  // which means little-endian.
  if ((head & 0xFFFFFF) == 0xBFBBEF) return {Encoding::Utf8, 3};
  if ((head & 0xFFFF) == 0xFEFF) return {Encoding::Utf16Le, 2};
  if ((head & 0xFFFF) == 0xFFFE) return {Encoding::Utf16Be, 2};
  return {Encoding::None, 0};
}

std::string Utf16ToUtf8(const unsigned char* data, size_t size, bool big_endian) {
  if (size % 2 != 0) throw util::Exception("Invalid UTF-16 data: odd number of bytes.", kSource, kOddLengthLine);
  std::u16string units(size / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    const unsigned first = data[2 * i];
    const unsigned second = data[2 * i + 1];
    // Units are put together from single bytes, so the host's byte order does not matter: 41 00 in
    // little-endian gives 0x0041.
    units[i] = static_cast<char16_t>(big_endian ? (first << 8) | second : (second << 8) | first);
  }
  return string::Utf16ToUtf8(units);
}

}  // namespace

std::vector<unsigned char> ReadBytes(std::istream& in, size_t n) {
  std::vector<unsigned char> bytes(n, 0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(n));
  // A stream that ends early gives a shorter vector instead of zero padding.
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

std::string GetUtf8String(std::istream& in, size_t n) {
  const std::vector<unsigned char> bytes = ReadBytes(in, n);
  const Mark mark = DetectMark(bytes);
  // Covers empty input (0 >= 0) and input that is nothing but a mark.
  if (mark.length >= bytes.size()) return {};
  const unsigned char* text = bytes.data() + mark.length;
  const size_t size = bytes.size() - mark.length;
  switch (mark.encoding) {
    case Encoding::Utf16Le:
      // n counts bytes, mark included, so an n that cuts a UTF-16 unit in half makes the
      // conversion throw.
      return Utf16ToUtf8(text, size, false);
    case Encoding::Utf16Be:
      return Utf16ToUtf8(text, size, true);
    case Encoding::None:
    case Encoding::Utf8:
      break;
  }
  return std::string(reinterpret_cast<const char*>(text), size);
}

}  // namespace mvkfl::storage::encoding
