#include <mvkfl/util/exception.h>
#include <mvkfl/util/gzip.h>

#include <zlib.h>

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

}  // namespace

std::vector<uint8_t> Compress(const char* data, size_t size) {
  // The library counts the input in 32 bits.
  if (size > std::numeric_limits<uInt>::max())
    throw Exception("Failed to compress buffer: gzip compression takes at most 4294967295 bytes in one call.",
                    kSource, __LINE__);
  DeflateStream z;
  if (deflateInit2(&z.stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw Exception("Failed to initialize zlib stream for gzip compression.", kSource, __LINE__);
  z.live = true;
  // The bound of the initialised stream counts the gzip wrapper, which compressBound does not:
  // with it one call always finishes, on empty and incompressible input too.
  std::vector<uint8_t> out(deflateBound(&z.stream, static_cast<uLong>(size)));
  z.stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  z.stream.avail_in = static_cast<uInt>(size);
  z.stream.next_out = out.data();
  z.stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z.stream, Z_FINISH) != Z_STREAM_END)
    throw Exception("Failed to compress buffer with a single call to deflate.", kSource, __LINE__);
  out.resize(out.size() - z.stream.avail_out);
  return out;
}

}  // namespace mvkfl::util::gzip
