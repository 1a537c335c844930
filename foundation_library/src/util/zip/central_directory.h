// The archive's central directory read by our own walk, for what the zip library does not check:
// entry names holding a NUL (the library's names end at it) and entries whose data overlap, the
// shape of zip bombs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mvkfl::util::zip::detail {

struct ArchiveStream;

struct CentralRecord {
  uint64_t nameLength = 0;
  bool nameHoldsNul = false;
};

struct Layout {
  int32_t code = 0;     // 0, or the table's code of what is wrong
  std::string problem;  // what is wrong, in words
  std::vector<CentralRecord> records;
};

// Reads every central record and each entry's local header; refuses overlapping entries.
Layout ReadLayout(ArchiveStream& stream);

}  // namespace mvkfl::util::zip::detail
