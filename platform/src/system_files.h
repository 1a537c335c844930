// Whole-file reads for the calls that answer from system files (utmp, wtmp, firmware tables).
#pragma once

#include <cstddef>
#include <utmp.h>
#include <vector>

namespace win32::detail {

// Reads the whole file, at most `limit` bytes. Returns 0 or the errno of the failure (EFBIG
// when the file is larger than the limit).
int ReadWholeFile(const char* path, size_t limit, std::vector<unsigned char>* out);

// The records of a utmp-format file; a torn last record is ignored. Returns 0 or an errno.
int ReadLoginRecords(const char* path, std::vector<struct utmp>* records);

}  // namespace win32::detail
