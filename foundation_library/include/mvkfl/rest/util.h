// Standard streams as the two callback shapes of the request options.
#pragma once

#include <mvkfl/export.h>

#include <cstddef>
#include <istream>
#include <ostream>
#include <string>

namespace mvkfl::rest::util {

// The reader of a file part: count in, bytes read out; the largest size_t rewinds.
MVKFL_API bool ReadFileCallback(std::istream* stream, char* buffer, size_t& count);
// A data callback that writes every body it is given.
MVKFL_API bool WriteFileCallback(std::ostream* stream, const std::string& data);

}  // namespace mvkfl::rest::util
