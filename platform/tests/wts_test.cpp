/*
 * Checks the session list that is built from the login records in the file named by MVK_UTMP_FILE.
 * Each test points that variable at its own temporary folder before it calls Enumerate, which
 * copies the returned list into plain values. The ids found there are then used to query a
 * session's user.
 */
#include <gtest/gtest.h>
#include <win32/errors.h>
#include <win32/wtsapi32.h>

#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "../src/wide_text.h"
#include "login_records.h"
#include "test_support.h"

using testing_support::LoginRecord;

namespace {

// Returns the id of a process that has ended. The waitpid matters: an unreaped child stays a
// zombie, and its id would still count as existing.
pid_t DeadPid() {
  const pid_t child = ::fork();
  // _exit ends the child without running the exit handlers or flushing the output buffers it
  // inherited from the test program.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

struct Listed {
  DWORD id;
  std::string station;
  WTS_CONNECTSTATE_CLASS state;
};

std::vector<Listed> Enumerate() {
  PWTS_SESSION_INFOW sessions = nullptr;
  DWORD count = 0;
  EXPECT_TRUE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count));
  std::vector<Listed> out;
  for (DWORD i = 0; i < count; ++i)
    out.push_back({sessions[i].SessionId, win32::detail::NarrowText(sessions[i].pWinStationName), sessions[i].State});
  // The station names belong to the list, so they are copied in the loop before it is released.
  WTSFreeMemory(sessions);
  return out;
}

}  // namespace

TEST(Sessions, LiveLoginsOfUtmpAreActiveSessions) {
  test::TempDir dir;
  const std::string utmp = dir / "utmp";
  // Only alice's record makes a session: its type is a user login and its process, this test, is
  // alive. The boot record is no login, the tty1 process has ended, and tty2 is marked dead
  // although its process, the parent, still runs.
  testing_support::WriteRecords(utmp, {{BOOT_TIME, 0, "~", "reboot", "", 1, 0},
                                       {USER_PROCESS, ::getpid(), "pts/3", "alice", "10.0.0.9", 2, 0},
                                       {USER_PROCESS, DeadPid(), "tty1", "stale", "", 3, 0},
                                       {DEAD_PROCESS, ::getppid(), "tty2", "", "", 4, 0}});
  ::setenv("MVK_UTMP_FILE", utmp.c_str(), 1);

  const std::vector<Listed> sessions = Enumerate();
  ASSERT_EQ(sessions.size(), 2u);
  // Session 0 comes first and has no record in the file; with alice's it makes the two expected.
  EXPECT_EQ(sessions[0].id, 0u);
  EXPECT_EQ(sessions[0].state, WTSDisconnected);
  // A login's session id is the process id from its record.
  EXPECT_EQ(sessions[1].id, static_cast<DWORD>(::getpid()));
  EXPECT_EQ(sessions[1].station, "pts/3");
  EXPECT_EQ(sessions[1].state, WTSActive);

  LPWSTR user = nullptr;
  DWORD bytes = 0;
  ASSERT_TRUE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, sessions[1].id, WTSUserName, &user, &bytes));
  EXPECT_EQ(win32::detail::NarrowText(user), "alice");
  // The size is in bytes and includes the terminator: (5 + 1) units of 2 bytes give 12.
  EXPECT_EQ(bytes, 12u);
  WTSFreeMemory(user);

  // Session 0 has no user, yet the query succeeds with an empty text that must be released as
  // well.
  ASSERT_TRUE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, 0, WTSUserName, &user, &bytes));
  EXPECT_EQ(win32::detail::NarrowText(user), "");
  WTSFreeMemory(user);

  // This id lies above the highest process id Linux allows, so no login can own it.
  EXPECT_FALSE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, 999999999, WTSUserName, &user, &bytes));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(Sessions, WithoutUtmpOnlyTheServicesSession) {
  test::TempDir dir;
  ::setenv("MVK_UTMP_FILE", (dir / "missing").c_str(), 1);
  // A login file that does not exist is no failure; session 0 is still listed.
  const std::vector<Listed> sessions = Enumerate();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].station, "Services");

  PWTS_SESSION_INFOW list = nullptr;
  DWORD count = 0;
  // The 2 is the version of the structure asked for; Enumerate passes 1, the one that is served.
  EXPECT_FALSE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 2, &list, &count));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}
