#include "util/zip/central_directory.h"

#include <algorithm>
#include <cstring>

#include "util/zip/archive_stream.h"

namespace mvkfl::util::zip::detail {

namespace {

constexpr uint64_t kEndRecord = 22;
constexpr uint64_t kLongestComment = 65535;
constexpr uint64_t kCentralRecord = 46;
constexpr uint64_t kLocalHeader = 30;

uint16_t U16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const unsigned char* p) { return U16(p) | (static_cast<uint32_t>(U16(p + 2)) << 16); }
uint64_t U64(const unsigned char* p) { return U32(p) | (static_cast<uint64_t>(U32(p + 4)) << 32); }

Layout Refused(int32_t code, std::string problem) {
  Layout layout;
  layout.code = code;
  layout.problem = std::move(problem);
  return layout;
}

struct Span {
  uint64_t start = 0;
  uint64_t end = 0;
};

}  // namespace

Layout ReadLayout(ArchiveStream& stream) {
  const uint64_t size = stream.Size();
  if (size < kEndRecord) return Refused(kFormatError, "It holds no end of central directory record.");
  // The end record: the last one whose comment fits the file.
  const uint64_t window = std::min(size, kEndRecord + kLongestComment);
  std::vector<unsigned char> tail(window);
  if (!stream.ReadExact(size - window, tail.data(), window)) return Refused(kReadError, "");
  size_t end = std::string::npos;
  for (size_t at = window - kEndRecord + 1; at-- > 0;) {
    if (std::memcmp(tail.data() + at, "PK\x05\x06", 4) == 0 && at + kEndRecord + U16(&tail[at + 20]) <= window) {
      end = at;
      break;
    }
  }
  if (end == std::string::npos) return Refused(kFormatError, "It holds no end of central directory record.");
  uint64_t count = U16(&tail[end + 10]);
  uint64_t directorySize = U32(&tail[end + 12]);
  uint64_t directoryOffset = U32(&tail[end + 16]);
  const uint64_t endOffset = size - window + end;
  if (count == 0xFFFF || directorySize == 0xFFFFFFFF || directoryOffset == 0xFFFFFFFF) {
    unsigned char locator[20];
    unsigned char record[56];
    if (endOffset < sizeof(locator) || !stream.ReadExact(endOffset - sizeof(locator), locator, sizeof(locator)) ||
        std::memcmp(locator, "PK\x06\x07", 4) != 0 || !stream.ReadExact(U64(locator + 8), record, sizeof(record)) ||
        std::memcmp(record, "PK\x06\x06", 4) != 0)
      return Refused(kFormatError, "Its zip64 end of central directory record is missing.");
    count = U64(record + 32);
    directorySize = U64(record + 40);
    directoryOffset = U64(record + 48);
  }
  if (directoryOffset > size || directorySize > size - directoryOffset || count > directorySize / kCentralRecord)
    return Refused(kFormatError, "Its central directory lies outside the file.");

  std::vector<unsigned char> directory(directorySize);
  if (!stream.ReadExact(directoryOffset, directory.data(), directorySize)) return Refused(kReadError, "");
  Layout layout;
  layout.records.reserve(count);
  std::vector<Span> spans;
  spans.reserve(count);
  uint64_t at = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (at + kCentralRecord > directorySize || std::memcmp(&directory[at], "PK\x01\x02", 4) != 0)
      return Refused(kFormatError, "Its central directory is damaged.");
    const unsigned char* r = &directory[at];
    uint64_t compressed = U32(r + 20);
    const uint64_t uncompressed = U32(r + 24);
    const uint64_t nameLength = U16(r + 28), extraLength = U16(r + 30), commentLength = U16(r + 32);
    uint64_t offset = U32(r + 42);
    if (at + kCentralRecord + nameLength + extraLength + commentLength > directorySize)
      return Refused(kFormatError, "Its central directory is damaged.");
    const unsigned char* name = r + kCentralRecord;
    // The zip64 extra field holds, in this order, the sizes and the offset that did not fit.
    for (const unsigned char *extra = name + nameLength, *stop = extra + extraLength; extra + 4 <= stop;) {
      const uint16_t id = U16(extra), length = U16(extra + 2);
      const unsigned char* field = extra + 4;
      if (field + length > stop) break;
      if (id == 1) {
        const unsigned char* value = field;
        const auto take = [&](uint64_t& into) {
          if (value + 8 <= field + length) {
            into = U64(value);
            value += 8;
          }
        };
        uint64_t ignored = 0;
        if (uncompressed == 0xFFFFFFFF) take(ignored);
        if (compressed == 0xFFFFFFFF) take(compressed);
        if (offset == 0xFFFFFFFF) take(offset);
      }
      extra = field + length;
    }
    layout.records.push_back({nameLength, std::memchr(name, '\0', nameLength) != nullptr});
    unsigned char local[kLocalHeader];
    if (offset > directoryOffset || !stream.ReadExact(offset, local, sizeof(local)) ||
        std::memcmp(local, "PK\x03\x04", 4) != 0)
      return Refused(kFormatError, "An entry's local header is missing.");
    const uint64_t data = offset + kLocalHeader + U16(local + 26) + U16(local + 28);
    if (compressed > UINT64_MAX - data) return Refused(kFormatError, "An entry's size lies outside the file.");
    spans.push_back({offset, data + compressed});
    at += kCentralRecord + nameLength + extraLength + commentLength;
  }
  // As unzip refuses them: no two entries share bytes, and none reaches into the directory.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  for (size_t i = 0; i < spans.size(); ++i) {
    const uint64_t next = i + 1 < spans.size() ? spans[i + 1].start : directoryOffset;
    if (spans[i].end > next)
      return Refused(kFormatError, "Its entries overlap (possible zip bomb).");
  }
  return layout;
}

}  // namespace mvkfl::util::zip::detail
