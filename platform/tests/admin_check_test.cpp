/*
 * Asks whether the calling process belongs to the built-in Administrators group, through a helper
 * that builds the SID, checks membership and frees the SID. One test compares the answer for root
 * with that of a forked child that has dropped to another uid; the other passes null pointers to
 * both calls.
 */
#include <win32/errors.h>
#include <win32/securitybaseapi.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// Membership of BUILTIN\<rid> for the calling process: 1 member, 0 not, -1 the calls failed.
int Membership(DWORD rid) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID sid = nullptr;
  if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, rid, 0, 0, 0, 0, 0, 0, &sid)) return -1;
  BOOL member = FALSE;
  BOOL ok = CheckTokenMembershipEx(nullptr, sid, CTMF_INCLUDE_APPCONTAINER, &member);
  // FreeSid returns null on success. It runs before the result is looked at, so the SID is
  // released whether or not the check worked.
  EXPECT_EQ(FreeSid(sid), nullptr);
  return ok ? (member ? 1 : 0) : -1;
}

}  // namespace

TEST(AdministratorsMembership, RootAloneIsAnAdministrator) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to compare with another uid";
  EXPECT_EQ(Membership(DOMAIN_ALIAS_RID_ADMINS), 1);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Group ids change first, because after setresuid the process may no longer change them. Exit
    // code 3 marks a failed drop, 1 a wrong answer.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    ::_exit(Membership(DOMAIN_ALIAS_RID_ADMINS) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "uid 65534 must not be an administrator";
}

TEST(AdministratorsMembership, BadArgumentsFail) {
  PSID sid = nullptr;
  SetLastError(0);
  EXPECT_FALSE(AllocateAndInitializeSid(nullptr, 2, 32, 544, 0, 0, 0, 0, 0, 0, &sid));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, 32, 544, 0, 0, 0, 0, 0, 0, &sid));
  EXPECT_FALSE(CheckTokenMembershipEx(nullptr, sid, CTMF_INCLUDE_APPCONTAINER, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  FreeSid(sid);
}
