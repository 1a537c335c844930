// multipart/form-data bodies from any text parts: the announced length equals the bytes the reader
// produces at any piece size, and a part refused by one is refused by the other.
#include <mvkfl/rest/options.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "rest/types/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t piece = data[0] == 0 ? SIZE_MAX : data[0];  // 0 asks for everything at once
  // The rest: fields separated by 0x01; each part takes name, content type and text.
  std::vector<std::string> fields(1);
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0x01)
      fields.emplace_back();
    else
      fields.back().push_back(static_cast<char>(data[i]));
  }
  std::vector<mvkfl::rest::Part> parts;
  for (size_t i = 0; i + 2 < fields.size() && parts.size() < 16; i += 3)
    parts.emplace_back(mvkfl::rest::Text(fields[i + 2]), fields[i], fields[i + 1]);

  uint64_t announced = 0;
  bool refused = false;
  try {
    mvkfl::rest::Multipart multipart;
    multipart.parts = parts;
    announced = mvkfl::rest::GetMultipartLength(multipart);
  } catch (const std::runtime_error&) {
    refused = true;
  }
  uint64_t produced = 0;
  try {
    mvkfl::rest::MultipartReader reader(parts);
    for (std::string out = reader.Read(piece); !out.empty(); out = reader.Read(piece)) produced += out.size();
  } catch (const std::runtime_error&) {
    if (!refused) std::abort();
    return 0;
  }
  if (refused || produced != announced) std::abort();
  return 0;
}
