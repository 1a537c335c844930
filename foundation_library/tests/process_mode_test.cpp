/*
 * Checks how the process mode is derived from the cgroup, the service name in string resource 102
 * and the state of that unit, and checks the texts for system error codes. Small files in a
 * temporary folder play the part of systemd, and the mode is asked again after each change to
 * them. The fixtures undo their settings when they go out of scope, so no test sees another's
 * service.
 */
#include <gtest/gtest.h>
#include <mvkfl/os/error.h>
#include <mvkfl/os/process_mode.h>

#include <win32/windows.h>

#include "temp_folder.h"

#include <filesystem>

using mvkfl::ProcessMode;
using mvkfl::test::TempFolder;
using mvkfl::test::WriteAll;

namespace {

// Stands in for systemd: the process's cgroup and the units' states (see win32/service.h).
struct SystemdFixture {
  TempFolder folder;
  // Built from folder, so it must stay declared after it.
  std::filesystem::path root = folder.path() / "state" / "systemd";
  SystemdFixture() { std::filesystem::create_directories(root / "units"); }
  void Cgroup(const std::string& path) { WriteAll((root / "cgroup").string(), "0::" + path + "\n"); }
  void Unit(const std::string& unit, const std::string& state) { WriteAll((root / "units" / unit).string(), state + "\n"); }
};

// Holds the service name in the resource for one scope. Were it left behind, a later test could
// not check the case without a name.
struct ServiceName {
  explicit ServiceName(const std::u16string& name) { win32::set_string_resource(GetModuleHandleW(nullptr), 102, name); }
  ~ServiceName() { win32::remove_string_resource(GetModuleHandleW(nullptr), 102); }
};

}  // namespace

TEST(ProcessMode, TestProcessIsInteractive) {
  TempFolder folder;  // no stand-in: the machine's own view, outside any service unit
  EXPECT_EQ(mvkfl::GetProcessMode(), ProcessMode::Interactive);
  EXPECT_FALSE(mvkfl::IsDebuggerPresent());
}

TEST(ProcessMode, ServiceStatesThroughSystemdsView) {
  SystemdFixture systemd;
  systemd.Cgroup("/user.slice/user-0.slice/session-4.scope");
  EXPECT_EQ(mvkfl::GetProcessMode(), ProcessMode::Interactive);
  // The path ends in ".service" as well, but it lies under user.slice and so does not count as a
  // service.
  systemd.Cgroup("/user.slice/user-1000.slice/user@1000.service");
  EXPECT_EQ(mvkfl::GetProcessMode(), ProcessMode::Interactive);

  systemd.Cgroup("/system.slice/Morvik-OXT.service");
  EXPECT_EQ(mvkfl::GetProcessMode(), ProcessMode::Service);  // no string 102 yet
  ServiceName name(u"Morvik-OXT");
  EXPECT_EQ(mvkfl::GetProcessMode(), ProcessMode::Service);  // no such unit
  struct Case {
    const char* state;
    ProcessMode mode;
  };
  // Only "activating" gives ServiceStarting. The other states, "failed" included, give plain
  // Service, as do the missing name and the missing unit above.
  for (const Case& c : {Case{"activating", ProcessMode::ServiceStarting}, Case{"active", ProcessMode::Service},
                        Case{"deactivating", ProcessMode::Service}, Case{"failed", ProcessMode::Service}}) {
    systemd.Unit("Morvik-OXT.service", c.state);
    EXPECT_EQ(mvkfl::GetProcessMode(), c.mode) << c.state;
  }
}

TEST(ProcessMode, NoServiceManagerMeansService) {
  SystemdFixture systemd;
  systemd.Cgroup("/system.slice/Morvik-OXT.service");
  ServiceName name(u"Morvik-OXT");
  systemd.Unit("Morvik-OXT.service", "activating");
  // Shows first that the unit's state is found, so the Service result further down can only come
  // from the removed folder.
  EXPECT_EQ(mvkfl::detail::QueryServiceMode(), ProcessMode::ServiceStarting);
  std::filesystem::remove_all(systemd.root);
  if (std::filesystem::is_directory("/run/systemd/system")) GTEST_SKIP() << "systemd runs on this machine";
  EXPECT_EQ(mvkfl::detail::QueryServiceMode(), ProcessMode::Service);
  EXPECT_EQ(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
  // Has to follow the failed call directly, as other calls may change the last error.
  EXPECT_EQ(GetLastError(), 1722u);
}

TEST(ErrorText, SystemTextsAndTheFallback) {
  EXPECT_EQ(mvkfl::os::GetErrMsg(5), "Access is denied.");
  EXPECT_EQ(mvkfl::os::GetErrMsgW(2), u"The system cannot find the file specified.");
  // The fallback prints the code in decimal and unsigned: 0x20001234 is 536875572, and the largest
  // value shows as 4294967295, not as -1.
  EXPECT_EQ(mvkfl::os::GetErrMsg(0x20001234), "Unknown error: could not format error code - '536875572'");
  EXPECT_EQ(mvkfl::os::GetErrMsg(4294967295u), "Unknown error: could not format error code - '4294967295'");
}
