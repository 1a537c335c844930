// Reading the start of a text stream whose encoding only its byte-order mark tells.
#pragma once

#include <mvkfl/export.h>

#include <cstddef>
#include <istream>
#include <string>
#include <vector>

namespace mvkfl::storage::encoding {

// Reads at most n bytes from the current position and returns them as UTF-8 without the mark.
// A UTF-8 mark or no mark passes the bytes through unchanged; a UTF-16 mark (either byte order)
// converts them, and an odd byte count after it throws mvkfl::util::Exception.
MVKFL_API std::string GetUtf8String(std::istream& in, size_t n);

// One read of n bytes, cut to what the stream delivered; the stream's state is left to the caller.
MVKFL_API std::vector<unsigned char> ReadBytes(std::istream& in, size_t n);

}  // namespace mvkfl::storage::encoding
