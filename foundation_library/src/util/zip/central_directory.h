// The archive's central directory read by our own walk, for what the zip library does not check:
// entry names holding a NUL (the library's names end at it) and entries whose data overlap, the
// shape of zip bombs. The walk finds every end record the library might choose and refuses an
// archive whose end records name different directories, and it compares each record with what
// the library reads at that index, so the directory checked is the one that is extracted.
#pragma once

#include <zip.h>

#include <cstdint>
#include <string>

namespace mvkfl::util::zip::detail {

struct ArchiveStream;

struct Layout {
  int32_t code = 0;     // 0, or the table's code of what is wrong
  std::string problem;  // what is wrong, in words
  bool badName = false;  // the problem is a name holding a NUL (problem names the entry)
};

// Checks the directory of the archive the library opened over stream.
Layout CheckLayout(ArchiveStream& stream, zip_t* archive);

// Why the library could not open the archive, when our walk can tell: a sentence, or nothing.
std::string WhyUnreadable(ArchiveStream& stream);

}  // namespace mvkfl::util::zip::detail
