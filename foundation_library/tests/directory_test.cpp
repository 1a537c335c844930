#include <gtest/gtest.h>
#include <mvkfl/filesystem/directory.h>

#include "temp_folder.h"

#include <mvktest/product_folders.h>

#include <cstdlib>
#include <stdexcept>

using mvkfl::filesystem::DirectoryIdx;
using mvkfl::filesystem::GetDirectoryPath;
using mvkfl::test::TempFolder;

TEST(ProductDirectories, TableUnderTheKnownFolders) {
  TempFolder folder;
  const std::string pf = folder / "Program Files", pd = folder / "ProgramData";
  const mvktest::ProductFolders known(pd, pf);
  const std::string PF = pf + "/Morvik-OXT", PD = pd + "/Morvik-OXT";
  struct Case {
    DirectoryIdx index;
    std::string path;
  };
  for (const Case& c : {
           Case{DirectoryIdx::ProgramFiles, PF},
           Case{DirectoryIdx::ProgramData, PD},
           Case{DirectoryIdx::Runtimes, PD + "/Runtimes"},
           Case{DirectoryIdx::Bootstrappers, PD + "/Bootstrappers"},
           Case{DirectoryIdx::Bin, PD + "/Bin"},
           Case{DirectoryIdx::BinCommon, PD + "/Bin/Common"},
           Case{DirectoryIdx::ModulesSystem, PD + "/Modules/System"},
           Case{DirectoryIdx::ModulesApplication, PD + "/Modules/Application"},
           Case{DirectoryIdx::Data, PD + "/Data"},
           Case{DirectoryIdx::Updates, PD + "/Updates"},
           Case{DirectoryIdx::Logs, PD + "/logs"},
           Case{DirectoryIdx::Comm, PD + "/Comm"},
           Case{DirectoryIdx::CommExt, PD + "/Comm/Ext"},
           Case{DirectoryIdx::Modules, PD + "/Modules"},
           Case{DirectoryIdx::Executables, PD + "/Executables"},
           Case{DirectoryIdx::ProgramFilesDir, PF + "/"},  // the trailing separator
           Case{DirectoryIdx::Temp, PD + "/Temp"},
       }) {
    EXPECT_EQ(GetDirectoryPath(c.index).string(), c.path) << static_cast<int>(c.index);
  }
  // Read once: later changes of the environment do not move the table.
  const mvktest::ScopedEnv moved("ProgramData", "/elsewhere");
  EXPECT_EQ(GetDirectoryPath(DirectoryIdx::Comm).string(), PD + "/Comm");
  for (uint32_t bad : {2u, 18u, 0xFFFFFFFFu}) {
    try {
      GetDirectoryPath(static_cast<DirectoryIdx>(bad));
      ADD_FAILURE() << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Invalid directory index specified");
    }
  }
}

TEST(ProductDirectories, UnsetKnownFoldersFallBackToTheStandInDefaults) {
  const mvktest::ProductFolders known(std::nullopt, std::nullopt);
  EXPECT_EQ(GetDirectoryPath(DirectoryIdx::ProgramFiles).string(), "/opt/Morvik-OXT");
  EXPECT_EQ(GetDirectoryPath(DirectoryIdx::Logs).string(), "/var/opt/Morvik-OXT/logs");
}
