#include "util/zip/central_directory.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "util/zip/archive_stream.h"

namespace mvkfl::util::zip::detail {

namespace {

constexpr uint64_t kEndRecord = 22;
constexpr uint64_t kLongestComment = 65535;
constexpr uint64_t kLocator = 20;
constexpr uint64_t kZip64Record = 56;
constexpr uint64_t kCentralRecord = 46;
constexpr uint64_t kLocalHeader = 30;
constexpr uint64_t kChunk = 1 << 20;

uint16_t U16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const unsigned char* p) { return U16(p) | (static_cast<uint32_t>(U16(p + 2)) << 16); }
uint64_t U64(const unsigned char* p) { return U32(p) | (static_cast<uint64_t>(U32(p + 4)) << 32); }

Layout Refused(int32_t code, std::string problem) {
  Layout layout;
  layout.code = code;
  layout.problem = std::move(problem);
  return layout;
}

const char* const kNoEnd = "It holds no end of central directory record.";
const char* const kZip64Missing = "Its zip64 end of central directory record is missing.";
const char* const kOutside = "Its central directory lies outside the file.";
const char* const kDamaged = "Its central directory is damaged.";
const char* const kDiffers = "Its central directory is not the one the zip library reads.";

// A directory as one end record names it.
struct Directory {
  uint64_t count = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
  uint64_t limit = 0;  // where the records that follow the directory start
  bool operator==(const Directory& o) const { return count == o.count && size == o.size && offset == o.offset; }
};

struct Found {
  std::vector<Directory> directories;  // those that lie in the file and start with a record
  std::vector<Directory> misplaced;    // those that do not
  std::string problem;                 // a reason to refuse the archive whatever the library chose
};

bool StartsWith(ArchiveStream& stream, uint64_t offset, const char* signature) {
  unsigned char bytes[4];
  return stream.ReadExact(offset, bytes, 4) && std::memcmp(bytes, signature, 4) == 0;
}

// Every end record in the file's last 64 KiB and the directory it names. As the library reads
// it: through the zip64 record whenever a locator stands before the end record, the end
// record's own fields otherwise, whatever they hold (65535 entries, an offset of 0xFFFFFFFF).
Found FindDirectories(ArchiveStream& stream) {
  Found found;
  const uint64_t size = stream.Size();
  if (size < kEndRecord) return found;
  // As far back as a reader may look: a comment's length and a zip64 locator beyond it.
  const uint64_t window = std::min(size, kEndRecord + kLongestComment + kLocator);
  const uint64_t base = size - window;
  std::vector<unsigned char> tail(window);
  if (!stream.ReadExact(base, tail.data(), window)) {
    found.problem = "It could not be read.";
    return found;
  }
  for (uint64_t at = 0; at + kEndRecord <= window; ++at) {
    const unsigned char* e = &tail[at];
    if (std::memcmp(e, "PK\x05\x06", 4) != 0) continue;
    const uint64_t endAt = base + at;
    Directory d;
    d.count = U16(e + 10);
    d.size = U32(e + 12);
    d.offset = U32(e + 16);
    d.limit = endAt;
    unsigned char locator[kLocator];
    const bool located = endAt >= kLocator && stream.ReadExact(endAt - kLocator, locator, kLocator) &&
                         std::memcmp(locator, "PK\x06\x07", 4) == 0;
    if (located) {
      unsigned char record[kZip64Record];
      const uint64_t recordAt = U64(locator + 8);
      if (recordAt > endAt - kLocator || !stream.ReadExact(recordAt, record, sizeof(record)) ||
          std::memcmp(record, "PK\x06\x06", 4) != 0) {
        if (found.problem.empty()) found.problem = kZip64Missing;
        continue;
      }
      // A field of the end record holds the zip64 value or says it did not fit: two different
      // values are two directories.
      const uint64_t count = U64(record + 32), bytes = U64(record + 40), offset = U64(record + 48);
      if ((d.count != 0xFFFF && d.count != count) || (d.size != 0xFFFFFFFF && d.size != bytes) ||
          (d.offset != 0xFFFFFFFF && d.offset != offset)) {
        found.problem = "Its zip64 end of central directory record and its end of central directory record name "
                        "different directories.";
        continue;
      }
      d = {count, bytes, offset, recordAt};
    }
    const bool inFile = d.offset <= d.limit && d.size <= d.limit - d.offset && d.count <= d.size / kCentralRecord;
    if (inFile && (d.count == 0 || StartsWith(stream, d.offset, "PK\x01\x02"))) {
      if (std::find(found.directories.begin(), found.directories.end(), d) == found.directories.end())
        found.directories.push_back(d);
    } else {
      found.misplaced.push_back(d);
    }
  }
  return found;
}

// The directory's bytes in pieces, so that a large one is never held whole.
class Records {
 public:
  Records(ArchiveStream& stream, const Directory& d) : stream_(stream), next_(d.offset), left_(d.size) {}

  // The next need bytes of the directory, or nothing when it holds fewer or a read fails.
  const unsigned char* Get(uint64_t need) {
    if (end_ - begin_ >= need) return &buffer_[begin_];
    if (need - (end_ - begin_) > left_) return nullptr;
    if (end_ > begin_) std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    if (buffer_.size() < std::max(need, kChunk)) buffer_.resize(std::max(need, kChunk));
    const uint64_t n = std::min<uint64_t>(left_, buffer_.size() - end_);
    if (!stream_.ReadExact(next_, buffer_.data() + end_, n)) {
      failed = true;
      return nullptr;
    }
    next_ += n;
    left_ -= n;
    end_ += n;
    return &buffer_[begin_];
  }
  void Skip(uint64_t n) { begin_ += n; }

  bool failed = false;

 private:
  ArchiveStream& stream_;
  uint64_t next_;
  uint64_t left_;
  std::vector<unsigned char> buffer_;
  uint64_t begin_ = 0;
  uint64_t end_ = 0;
};

struct Span {
  uint64_t start = 0;
  uint64_t end = 0;
};

}  // namespace

Layout CheckLayout(ArchiveStream& stream, zip_t* archive) {
  const Found found = FindDirectories(stream);
  if (!found.problem.empty()) return Refused(kFormatError, found.problem);
  if (found.directories.size() > 1) return Refused(kFormatError, "It holds more than one central directory.");
  if (found.directories.empty()) return Refused(kFormatError, found.misplaced.empty() ? kNoEnd : kOutside);
  const Directory& d = found.directories.front();
  if (zip_get_num_entries(archive, 0) != static_cast<zip_int64_t>(d.count)) return Refused(kFormatError, kDiffers);

  Records records(stream, d);
  std::vector<Span> spans;
  spans.reserve(d.count);
  for (uint64_t i = 0; i < d.count; ++i) {
    const unsigned char* r = records.Get(kCentralRecord);
    if (r == nullptr || std::memcmp(r, "PK\x01\x02", 4) != 0)
      return Refused(records.failed ? kReadError : kFormatError, records.failed ? "" : kDamaged);
    const uint64_t nameLength = U16(r + 28), extraLength = U16(r + 30), commentLength = U16(r + 32);
    const uint64_t length = kCentralRecord + nameLength + extraLength + commentLength;
    r = records.Get(length);
    if (r == nullptr) return Refused(records.failed ? kReadError : kFormatError, records.failed ? "" : kDamaged);
    const uint16_t method = U16(r + 10);
    const uint32_t crc = U32(r + 16);
    uint64_t compressed = U32(r + 20);
    uint64_t uncompressed = U32(r + 24);
    uint64_t offset = U32(r + 42);
    const unsigned char* name = r + kCentralRecord;
    // The zip64 extra field holds, in this order, the sizes and the offset that did not fit.
    for (const unsigned char *extra = name + nameLength, *stop = extra + extraLength; extra + 4 <= stop;) {
      const uint16_t id = U16(extra), fieldLength = U16(extra + 2);
      const unsigned char* field = extra + 4;
      if (field + fieldLength > stop) break;
      if (id == 1) {
        const unsigned char* value = field;
        const auto take = [&](uint64_t& into) {
          if (value + 8 <= field + fieldLength) {
            into = U64(value);
            value += 8;
          }
        };
        if (uncompressed == 0xFFFFFFFF) take(uncompressed);
        if (compressed == 0xFFFFFFFF) take(compressed);
        if (offset == 0xFFFFFFFF) take(offset);
      }
      extra = field + fieldLength;
    }
    // Names are C strings on the disk: one that holds a NUL would list as another name.
    if (std::memchr(name, '\0', nameLength) != nullptr) {
      Layout layout = Refused(kFormatError, "The name of entry " + std::to_string(i) + " holds a NUL character.");
      layout.badName = true;
      return layout;
    }
    // The record the library reads at this index must be this one.
    zip_stat_t st;
    zip_stat_init(&st);
    const char* theirs = zip_get_name(archive, i, ZIP_FL_ENC_RAW);
    if (theirs == nullptr || zip_stat_index(archive, i, ZIP_FL_ENC_RAW, &st) != 0 ||
        std::strlen(theirs) != nameLength || std::memcmp(theirs, name, nameLength) != 0 || st.size != uncompressed ||
        st.comp_size != compressed || st.crc != crc || st.comp_method != method)
      return Refused(kFormatError, kDiffers);
    records.Skip(length);

    unsigned char local[kLocalHeader];
    if (offset > d.offset || !stream.ReadExact(offset, local, sizeof(local)) || std::memcmp(local, "PK\x03\x04", 4) != 0)
      return Refused(kFormatError, "An entry's local header is missing.");
    const uint64_t data = offset + kLocalHeader + U16(local + 26) + U16(local + 28);
    if (compressed > UINT64_MAX - data) return Refused(kFormatError, "An entry's size lies outside the file.");
    spans.push_back({offset, data + compressed});
  }
  // As unzip refuses them: no two entries share bytes, and none reaches into the directory.
  if (!std::is_sorted(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; }))
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  for (size_t i = 0; i < spans.size(); ++i) {
    const uint64_t next = i + 1 < spans.size() ? spans[i + 1].start : d.offset;
    if (spans[i].end > next) return Refused(kFormatError, "Its entries overlap (possible zip bomb).");
  }
  return {};
}

std::string WhyUnreadable(ArchiveStream& stream) {
  const Found found = FindDirectories(stream);
  if (!found.problem.empty()) return found.problem;
  if (!found.directories.empty()) return "";
  if (found.misplaced.empty()) return kNoEnd;
  // Data put before an archive without its offsets being moved (a self-extracting stub, or
  // files joined with cat): the directory ends right at its end record, but not where it says.
  for (const Directory& d : found.misplaced) {
    if (d.size <= d.limit && d.limit - d.size > d.offset && StartsWith(stream, d.limit - d.size, "PK\x01\x02"))
      return "Its central directory starts " + std::to_string(d.limit - d.size - d.offset) +
             " bytes after where it says: data was put before the archive without its offsets being moved (as a "
             "self-extracting stub is), and the zip library does not read such an archive.";
  }
  return kOutside;
}

}  // namespace mvkfl::util::zip::detail
