// One buffer deflated into one gzip member.
#pragma once

#include <mvkfl/export.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mvkfl::util::gzip {

// Throws mvkfl::util::Exception (src/util/gzip); inputs of 4294967296 bytes or more are refused.
MVKFL_API std::vector<uint8_t> Compress(const char* data, size_t size);

}  // namespace mvkfl::util::gzip
