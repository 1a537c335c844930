// The known folders ProgramData and ProgramFiles for the life of one object, with foundation's
// product folder table (built once per process in a host) built again from them, and again from
// the previous folders afterwards. For test programs that link foundation.
#pragma once

#include <mvkfl/testing/reset.h>
#include <mvktest/env.h>

#include <optional>
#include <string>

namespace mvktest {

class ProductFolders {
 public:
  // nullopt leaves the variable unset, so the stand-in's default folder is used.
  ProductFolders(const std::optional<std::string>& programData, const std::optional<std::string>& programFiles)
      : programData_("ProgramData", programData), programFiles_("ProgramFiles", programFiles) {
    mvkfl::test_hooks::RebuildDirectoryTable();
  }
  ProductFolders(const ProductFolders&) = delete;
  ProductFolders& operator=(const ProductFolders&) = delete;

 private:
  struct RebuildAtEnd {
    ~RebuildAtEnd() { mvkfl::test_hooks::RebuildDirectoryTable(); }
  };
  // Declared first, so destroyed last: the table is built from the variables put back.
  RebuildAtEnd rebuild_;
  ScopedEnv programData_;
  ScopedEnv programFiles_;
};

}  // namespace mvktest
