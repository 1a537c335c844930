#include <mvkfl/util/exception.h>
#include <mvkfl/util/gzip.h>

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace mvkfl::util::gzip {

namespace {

constexpr char kSource[] = "src/util/gzip";

struct DeflateStream {
  z_stream stream{};
  bool live = false;
  ~DeflateStream() {
    if (live) deflateEnd(&stream);
  }
};

void Start(DeflateStream& z) {
  if (deflateInit2(&z.stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw Exception("Failed to initialize zlib stream for gzip compression.", kSource, __LINE__);
  z.live = true;
}

}  // namespace

namespace detail {

uint64_t Bound(size_t size) {
  DeflateStream z;
  Start(z);
  // The bound of the initialised stream counts the gzip wrapper, which compressBound does not:
  // with it the output always suffices, on empty and incompressible input too.
  return deflateBound(&z.stream, static_cast<uLong>(size));
}

std::vector<uint8_t> Compress(const char* data, size_t size, size_t piece) {
  // The library counts the input in 32 bits.
  if (size > std::numeric_limits<uInt>::max())
    throw Exception("Failed to compress buffer: gzip compression takes at most 4294967295 bytes in one call.",
                    kSource, __LINE__);
  piece = std::min<size_t>(std::max<size_t>(piece, 1), std::numeric_limits<uInt>::max());
  DeflateStream z;
  Start(z);
  std::vector<uint8_t> out(deflateBound(&z.stream, static_cast<uLong>(size)));
  z.stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  z.stream.avail_in = static_cast<uInt>(size);
  size_t produced = 0;
  int rc = Z_OK;
  // One finishing call when the output fits one count, as it does below 4 GiB of bound; a larger
  // bound takes the output in pieces.
  while (rc == Z_OK && produced < out.size()) {
    const size_t room = std::min(piece, out.size() - produced);
    z.stream.next_out = out.data() + produced;
    z.stream.avail_out = static_cast<uInt>(room);
    rc = deflate(&z.stream, Z_FINISH);
    produced += room - z.stream.avail_out;
  }
  if (rc != Z_STREAM_END) throw Exception("Failed to compress buffer with a single call to deflate.", kSource, __LINE__);
  out.resize(produced);
  return out;
}

}  // namespace detail

std::vector<uint8_t> Compress(const char* data, size_t size) {
  return detail::Compress(data, size, std::numeric_limits<uInt>::max());
}

}  // namespace mvkfl::util::gzip
