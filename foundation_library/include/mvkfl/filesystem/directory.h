// The product directories under the ProgramFiles and ProgramData known folders.
#pragma once

#include <mvkfl/export.h>

#include <cstdint>
#include <filesystem>

namespace mvkfl::filesystem {

enum class DirectoryIdx : uint32_t {
  ProgramFiles = 0,
  ProgramData = 1,
  Runtimes = 3,
  Bootstrappers = 4,
  Bin = 5,
  BinCommon = 6,
  ModulesSystem = 7,
  ModulesApplication = 8,
  Data = 9,
  Updates = 10,
  Logs = 11,
  Comm = 12,
  CommExt = 13,
  Modules = 14,
  Executables = 15,
  ProgramFilesDir = 16,
  Temp = 17,
};

// A copy of the table entry; index 2 and values past 17 throw std::runtime_error
// "Invalid directory index specified". The known folders are read on the first call.
MVKFL_API std::filesystem::path GetDirectoryPath(DirectoryIdx index);

}  // namespace mvkfl::filesystem
