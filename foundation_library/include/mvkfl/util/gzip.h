// One buffer deflated into one gzip member.
#pragma once

#include <mvkfl/export.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mvkfl::util::gzip {

// Throws mvkfl::util::Exception (src/util/gzip); inputs of 4294967296 bytes or more are refused.
MVKFL_API std::vector<uint8_t> Compress(const char* data, size_t size);

namespace detail {

// Compress with the output handed to the library in pieces of at most `piece` bytes: its count is
// 32 bits wide while the bound of a large input is not.
MVKFL_API std::vector<uint8_t> Compress(const char* data, size_t size, size_t piece);
// The library's bound of the gzip data of `size` input bytes, in 64 bits.
MVKFL_API uint64_t Bound(size_t size);

}  // namespace detail

}  // namespace mvkfl::util::gzip
