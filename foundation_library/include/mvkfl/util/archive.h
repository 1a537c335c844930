// Zip archives written from files and directories, and unpacked into a new directory.
#pragma once

#include <mvkfl/export.h>
#include <mvkfl/util/result.h>

#include <string>
#include <vector>

namespace mvkfl::util::archive {

// Each path, directories recursively, named relative to the path's own parent; symbolic links
// are stored as links. Deflate at level 9.
MVKFL_API Result<void> Compress(const std::vector<std::string>& paths, const std::string& destination);
MVKFL_API Result<void> Extract(const std::string& archive, const std::string& destination);

}  // namespace mvkfl::util::archive
