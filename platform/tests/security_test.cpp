#include <win32/windows.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <vector>

#include "test_support.h"

namespace {

using test::W;

// Failure is returned as text, "error " plus the code, so a comparison that goes wrong prints the
// reason. SID strings are plain ASCII, which is why each UTF-16 unit can be narrowed to a char.
std::string SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "error " + std::to_string(GetLastError());
  std::string out;
  for (LPWSTR p = text; *p; ++p) out += static_cast<char>(*p);
  LocalFree(text);
  return out;
}

// The process user's SID, as a copy the caller frees with LocalFree.
PSID ProcessUser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  DWORD size = 0;
  // The sizing call fails by design and leaves the needed byte count in size for the real call
  // below.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  PSID copy = nullptr;
  if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    // This SID points into buffer, which dies with the function, so it has to be copied out before
    // returning.
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    copy = LocalAlloc(LPTR, GetLengthSid(sid));
    CopySid(GetLengthSid(sid), copy, sid);
  }
  CloseHandle(token);
  return copy;
}

// Builds a SID under the NT authority from count sub-authorities; with count 1, b is ignored.
// NtSid(SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS) gives S-1-5-32-544. The caller
// releases the result with FreeSid, unlike the LocalFree that ProcessUser needs.
PSID NtSid(DWORD a, DWORD b = 0, BYTE count = 2) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID sid = nullptr;
  AllocateAndInitializeSid(&nt, count, a, b, 0, 0, 0, 0, 0, 0, &sid);
  return sid;
}

// The four-entry DACL that a permission request becomes: LocalSystem, the process user,
// Administrators (group bits) and Users (others bits).
PACL FourEntryDacl(unsigned perms, bool isProtected) {
  // Turns one rwx digit into generic rights. Write means GENERIC_ALL for the owner, but for group
  // and others it means GENERIC_WRITE plus DELETE, and the sticky bit 01000 takes the DELETE away.
  // With 01766 the digit 6 becomes GENERIC_READ | GENERIC_WRITE; with 0766 it would carry DELETE
  // too.
  auto mask = [&](unsigned bits, bool owner) {
    ACCESS_MASK m = 0;
    if (bits & 4) m |= GENERIC_READ;
    if (bits & 2) m |= owner ? GENERIC_ALL : GENERIC_WRITE | ((perms & 01000) ? 0 : DELETE);
    if (bits & 1) m |= GENERIC_EXECUTE;
    return m;
  };
  // LocalSystem has one sub-authority, hence the count of 1. When the tests run as root, user is
  // the same SID as system, so the DACL names S-1-5-18 twice, and the tests expect both entries to
  // stay separate and in this order.
  PSID system = NtSid(SECURITY_LOCAL_SYSTEM_RID, 0, 1), user = ProcessUser();
  PSID admins = NtSid(SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS);
  PSID users = NtSid(SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS);
  struct {
    PSID sid;
    TRUSTEE_TYPE type;
    ACCESS_MASK mask;
  } rows[] = {{system, TRUSTEE_IS_USER, GENERIC_ALL},
              {user, TRUSTEE_IS_USER, mask((perms >> 6) & 7, true)},
              {admins, TRUSTEE_IS_GROUP, mask((perms >> 3) & 7, false)},
              {users, TRUSTEE_IS_GROUP, mask(perms & 7, false)}};
  EXPLICIT_ACCESS_W entries[4] = {};
  for (int i = 0; i < 4; ++i) {
    entries[i].grfAccessPermissions = rows[i].mask;
    entries[i].grfAccessMode = SET_ACCESS;
    // A protected DACL is built without inheritance flags; the other kind is marked to pass on to
    // files and directories below. The flags are part of what the tests compare afterwards.
    entries[i].grfInheritance = isProtected ? NO_INHERITANCE : SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entries[i].Trustee.TrusteeType = rows[i].type;
    // With TRUSTEE_IS_SID the name field carries the SID pointer itself, so the SIDs may be freed
    // only after SetEntriesInAclW has built the ACL.
    entries[i].Trustee.ptstrName = static_cast<LPWSTR>(rows[i].sid);
  }
  PACL acl = nullptr;
  EXPECT_EQ(SetEntriesInAclW(4, entries, nullptr, &acl), ERROR_SUCCESS);
  FreeSid(system);
  FreeSid(admins);
  FreeSid(users);
  LocalFree(user);
  return acl;
}

// One ACL entry copied out by value, so it outlives the ACL it came from and gtest can compare
// whole lists with ==.
struct Ace {
  std::string sid;
  ACCESS_MASK mask;
  BYTE flags;
  bool operator==(const Ace&) const = default;
};

// Keeps the ACL's own order, so comparing two results checks the order of entries as well as their
// contents.
std::vector<Ace> Aces(PACL acl) {
  std::vector<Ace> out;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    EXPECT_TRUE(GetAce(acl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // The SID is stored inline at the end of the entry and SidStart is its first word, so the
    // address of that field serves as the PSID.
    out.push_back({SidText(&allowed->SidStart), allowed->Mask, allowed->Header.AceFlags});
  }
  return out;
}

// The mask 07777 keeps the sticky, setuid and setgid bits along with the nine rwx bits, since
// several tests look for 01000.
mode_t Mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Opens only a file that already exists, so a probe never creates one. On failure the last error
// is left for NobodyOpens to read.
bool CanOpen(const std::string& path, DWORD access) {
  HANDLE h = CreateFileW(W(path).c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

// Whether uid 65534 can open the file: 1 yes, 0 no (denied), other values a setup failure.
int NobodyOpens(const std::string& path, DWORD access) {
  // The uid switch happens in a child because the test process must remain root for its later
  // steps. Only ERROR_ACCESS_DENIED counts as a refusal; another error, such as a missing file,
  // gives 11 and cannot pass for one.
  return test::InChild([&] {
    if (!test::BecomeNobody()) return 10;
    if (CanOpen(path, access)) return 1;
    return GetLastError() == ERROR_ACCESS_DENIED ? 0 : 11;
  });
}

// Takes CAP_CHOWN out of the calling (child) process for good.
bool DropCapChown() {
  // Pid 0 means the caller itself. Version 3 of the interface splits the capability sets over two
  // 32-bit blocks, so data needs two elements; CAP_CHOWN lies in the first.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[0].effective &= ~(1u << CAP_CHOWN);
  // Clearing the permitted set as well as the effective one is what makes the loss lasting: a
  // capability that is no longer permitted cannot be raised again.
  data[0].permitted &= ~(1u << CAP_CHOWN);
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Gives each test its own temporary directory, opened up so that uid 65534 can reach the files in
// it.
class Security : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another uid";
    ::chmod(dir.path().c_str(), 0755);  // the other uid must reach the files
  }
  // Creates an empty file if there is none and returns its full path. The name may include a
  // subdirectory, which has to exist already.
  std::string Touch(const std::string& name) {
    const std::string path = dir / name;
    ::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0644));
    return path;
  }
  test::TempDir dir;
};

TEST_F(Security, FourEntryDaclBecomesModeBitsAndComesBack) {
  struct Case {
    unsigned perms;
    bool isProtected;
    mode_t mode;       // as root: LocalSystem's entry is the owner's; full control runs no file
    int nobodyReads;   // 1 or 0
    int nobodyWrites;
  };
  const std::vector<Case> cases = {
      {0, true, 0600, 0, 0},
      {0777, false, 0777, 1, 1},
      {01766, true, 01766, 1, 1},
      {0640, false, 0640, 0, 0},
      {0604, true, 0644, 1, 0},  // root's group members are Users too
      {0744, false, 0744, 1, 0},  // running asked for by name
  };
  for (const auto& c : cases) {
    const std::string path = Touch("f" + std::to_string(c.perms));
    PACL acl = FourEntryDacl(c.perms, c.isProtected);
    std::u16string name = W(path);
    const SECURITY_INFORMATION info =
        DACL_SECURITY_INFORMATION | (c.isProtected ? PROTECTED_DACL_SECURITY_INFORMATION : 0);
    ASSERT_EQ(SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, info, nullptr, nullptr, acl, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(Mode(path), c.mode) << std::oct << c.perms;
    EXPECT_EQ(NobodyOpens(path, GENERIC_READ), c.nobodyReads) << std::oct << c.perms;
    EXPECT_EQ(NobodyOpens(path, GENERIC_WRITE), c.nobodyWrites) << std::oct << c.perms;

    PACL back = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    PSID owner = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                    &owner, nullptr, &back, nullptr, &sd),
              ERROR_SUCCESS);
    EXPECT_EQ(Aces(back), Aces(acl));
    EXPECT_EQ(SidText(owner), "S-1-5-18");
    const auto control = static_cast<SECURITY_DESCRIPTOR_RELATIVE*>(sd)->Control;
    EXPECT_EQ((control & SE_DACL_PROTECTED) != 0, c.isProtected);
    LocalFree(sd);
    LocalFree(acl);
  }
  // The masks themselves, for the documented request 01766 with Protected.
  PACL acl = FourEntryDacl(01766, true);
  const std::vector<Ace> expected = {
      {"S-1-5-18", GENERIC_ALL, 0},
      {"S-1-5-18", GENERIC_READ | GENERIC_ALL | GENERIC_EXECUTE, 0},
      {"S-1-5-32-544", GENERIC_READ | GENERIC_WRITE, 0},
      {"S-1-5-32-545", GENERIC_READ | GENERIC_WRITE, 0},
  };
  EXPECT_EQ(Aces(acl), expected);
  LocalFree(acl);
}

// After a plain chmod the DACL set earlier no longer matches the file, so reading it must give
// entries worked out from the new mode instead.
TEST_F(Security, ModeChangedElsewhereGivesAFourEntryDaclOfTheBits) {
  const std::string path = Touch("f");
  PACL acl = FourEntryDacl(0777, false);
  std::u16string name = W(path);
  ASSERT_EQ(SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, acl,
                                  nullptr),
            ERROR_SUCCESS);
  LocalFree(acl);
  ::chmod(path.c_str(), 01750);  // the kept DACL no longer tells the truth
  PACL back = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &back,
                                  nullptr, &sd),
            ERROR_SUCCESS);
  // For 01750 the owner's 7 is spelled out as separate rights, not GENERIC_ALL as in
  // FourEntryDacl. The group's 5 becomes read and execute, and the others' 0 still yields an
  // entry, with an empty mask. The inheritance flags of the original DACL are gone, which also
  // shows that the entries are new.
  const std::vector<Ace> expected = {
      {"S-1-5-18", GENERIC_ALL, 0},
      {"S-1-5-18", GENERIC_READ | GENERIC_WRITE | DELETE | GENERIC_EXECUTE, 0},
      {"S-1-5-32-544", GENERIC_READ | GENERIC_EXECUTE, 0},
      {"S-1-5-32-545", 0, 0},
  };
  EXPECT_EQ(Aces(back), expected);
  LocalFree(sd);
}

// The file only the process user may read and write, made as the key file is.
HANDLE CreateRestricted(const std::string& path) {
  PSID user = ProcessUser();
  // An ACL header takes 8 bytes and an allow entry 8 more besides its SID, so 24 covers the
  // required 16 with 8 to spare. For root's 12-byte SID that makes 36 bytes where 28 are needed.
  const DWORD size = GetLengthSid(user) + 24;
  std::vector<BYTE> aclBuffer(size);
  auto* acl = reinterpret_cast<PACL>(aclBuffer.data());
  EXPECT_TRUE(InitializeAcl(acl, size, ACL_REVISION));
  EXPECT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_READ | GENERIC_WRITE, user));
  SECURITY_DESCRIPTOR sd;
  EXPECT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  // The descriptor holds only a pointer to the ACL, so aclBuffer must stay alive until CreateFileW
  // has returned.
  EXPECT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
  SECURITY_ATTRIBUTES sa{sizeof(sa), &sd, FALSE};
  HANDLE h = CreateFileW(W(path).c_str(), GENERIC_WRITE, 0, &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // Callers look at GetLastError after this function returns, so the clean-up between CreateFileW
  // and the return must not alter it.
  LocalFree(user);
  return h;
}

// Goes from a file only its owner can read to one open to everyone, then covers creation over an
// existing file and under a missing directory.
TEST_F(Security, RestrictedFileIsUnreadableToAnotherUidUntilOpened) {
  const std::string path = dir / "key";
  HANDLE h = CreateRestricted(path);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  EXPECT_TRUE(WriteFile(h, "secret", 6, &n, nullptr));
  CloseHandle(h);
  // The single entry grants read and write to the process user, which gives 6 for the owner and
  // nothing for the group or others.
  EXPECT_EQ(Mode(path), 0600);
  EXPECT_EQ(NobodyOpens(path, GENERIC_READ), 0);

  // Everyone, every right.
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone));
  EXPLICIT_ACCESS_W entry{};
  entry.grfAccessPermissions = 0xFFFFFFFF;
  entry.grfAccessMode = GRANT_ACCESS;
  entry.grfInheritance = NO_INHERITANCE;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  entry.Trustee.ptstrName = static_cast<LPWSTR>(everyone);
  PACL acl = nullptr;
  ASSERT_EQ(SetEntriesInAclW(1, &entry, nullptr, &acl), ERROR_SUCCESS);
  auto* sd = static_cast<PSECURITY_DESCRIPTOR>(LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH));
  ASSERT_TRUE(InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(sd, TRUE, acl, FALSE));
  ASSERT_TRUE(SetFileSecurityW(W(path).c_str(), DACL_SECURITY_INFORMATION, sd));
  // One entry for Everyone fills all three digits, because owner, group and others all belong to
  // it.
  EXPECT_EQ(Mode(path), 0777);
  EXPECT_EQ(NobodyOpens(path, GENERIC_READ), 1);
  LocalFree(sd);
  LocalFree(acl);
  FreeSid(everyone);

  // An existing file is emptied but keeps its own protection, as on Windows.
  const std::string open = Touch("open");
  ::chmod(open.c_str(), 0644);
  ::truncate(open.c_str(), 3);
  h = CreateRestricted(open);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // CREATE_ALWAYS succeeds on an existing file and still sets this code, so the error is read
  // straight after the handle check, before another call can replace it.
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  CloseHandle(h);
  EXPECT_EQ(Mode(open), 0644);
  // The file was given 3 bytes beforehand so that a size of 0 proves it was emptied.
  EXPECT_EQ(std::filesystem::file_size(open), 0u);

  EXPECT_EQ(CreateRestricted(dir / "missing/key"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// The DACL comes in through the security attributes at creation. Administrators and Users may
// write but lack DELETE, and that combination must turn into the sticky bit.
TEST_F(Security, DirectoryCreatedWithStickyDacl) {
  PACL acl = FourEntryDacl(01777, false);
  SECURITY_DESCRIPTOR sd;
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE);
  SECURITY_ATTRIBUTES sa{sizeof(sa), &sd, FALSE};
  const std::string path = dir / "shared";
  ASSERT_TRUE(CreateDirectoryW(W(path).c_str(), &sa));
  EXPECT_EQ(Mode(path), 01777);
  // Another uid may add its own entries but not remove root's.
  Touch("shared/roots");
  // The child must be able to create a file and then fail to delete root's. It returns the error
  // of the failed delete, so the pass value is ERROR_ACCESS_DENIED, while 10 to 12 name the step
  // that went wrong.
  EXPECT_EQ(test::InChild([&] {
              if (!test::BecomeNobody()) return 10;
              HANDLE h = CreateFileW(W(path + "/mine").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
              if (h == INVALID_HANDLE_VALUE) return 11;
              CloseHandle(h);
              return DeleteFileW(W(path + "/roots").c_str()) ? 12 : static_cast<int>(GetLastError());
            }),
            static_cast<int>(ERROR_ACCESS_DENIED));
  LocalFree(acl);
}

TEST_F(Security, OwnershipChangeKeepsTheDacl) {
  const std::string path = Touch("owned");
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  PACL acl = FourEntryDacl(0640, true);
  std::u16string name = W(path);
  ASSERT_EQ(SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, acl,
                                  nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(Mode(path), 0040);  // the entries name root, not the file's owner; the group is root's

  // Without CAP_CHOWN root cannot take the file.
  EXPECT_EQ(test::InChild([&] {
              if (!DropCapChown()) return 10;
              PSID root = NtSid(SECURITY_LOCAL_SYSTEM_RID, 0, 1);
              std::u16string n = W(path);
              const DWORD r = SetNamedSecurityInfoW(n.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, root,
                                                    nullptr, nullptr, nullptr);
              return static_cast<int>(r);
            }),
            static_cast<int>(ERROR_ACCESS_DENIED));

  PSID root = NtSid(SECURITY_LOCAL_SYSTEM_RID, 0, 1);
  ASSERT_EQ(SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, root, nullptr, nullptr,
                                  nullptr),
            ERROR_SUCCESS);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // now the entries are the owner's (no execute bit on a file)
  PACL back = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &back,
                                  nullptr, &sd),
            ERROR_SUCCESS);
  EXPECT_EQ(Aces(back), Aces(acl));
  LocalFree(sd);

  PSID stranger = NtSid(SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS);
  EXPECT_EQ(SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, stranger, nullptr, nullptr,
                                  nullptr),
            ERROR_INVALID_OWNER);
  std::u16string missing = W(dir / "missing");
  EXPECT_EQ(SetNamedSecurityInfoW(missing.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, acl,
                                  nullptr),
            ERROR_FILE_NOT_FOUND);
  FreeSid(stranger);
  FreeSid(root);
  LocalFree(acl);
}

// Covers the access check on token queries, the size reported for the user entry, and group
// membership as seen by root and by uid 65534.
TEST_F(Security, TokenUserAndMembership) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
  DWORD size = 0;
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &size));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);  // opened without TOKEN_QUERY
  CloseHandle(token);
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_READ, &token));
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // The SID follows the structure in the same buffer. A SID takes 8 bytes plus 4 for each
  // sub-authority, so S-1-5-18 needs 12.
  EXPECT_EQ(size, sizeof(TOKEN_USER) + 12);
  CloseHandle(token);
  PSID user = ProcessUser();
  EXPECT_EQ(SidText(user), "S-1-5-18");
  LocalFree(user);

  // Which well-known groups hold root and uid 65534.
  auto memberships = [] {
    PSID admins = NtSid(SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS);
    PSID users = NtSid(SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS);
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyone = nullptr;
    AllocateAndInitializeSid(&world, 1, 0, 0, 0, 0, 0, 0, 0, 0, &everyone);
    // Collects the answers as bits in the order of the loop: 1 for Administrators, 2 for Users, 4
    // for Everyone. Root gives 0b111; uid 65534 gives 0b110, being in the last two but not in
    // Administrators.
    int bits = 0, i = 0;
    for (PSID sid : {admins, users, everyone}) {
      BOOL member = FALSE;
      // The null token stands for the caller's own identity, so the same lambda gives a different
      // answer inside the child.
      if (!CheckTokenMembershipEx(nullptr, sid, CTMF_INCLUDE_APPCONTAINER, &member)) return -1;
      bits |= (member ? 1 : 0) << i++;
      FreeSid(sid);
    }
    return bits;
  };
  EXPECT_EQ(memberships(), 0b111);
  EXPECT_EQ(test::InChild([&] { return test::BecomeNobody() ? memberships() : 10; }), 0b110);
  BOOL member;
  PSID admins = NtSid(SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS);
  // 2 is not a flag this call accepts, so it must be rejected before membership is considered.
  EXPECT_FALSE(CheckTokenMembershipEx(nullptr, admins, 2, &member));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  FreeSid(admins);
}

// Ties the take-ownership privilege to CAP_CHOWN: switching it off must stop chown, and a process
// lacking the capability must not be able to switch it on.
TEST_F(Security, TakeOwnershipPrivilegeFollowsCapChown) {
  LUID luid;
  EXPECT_FALSE(LookupPrivilegeValueW(nullptr, u"SeNoSuchPrivilege", &luid));
  EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_PRIVILEGE);
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, SE_TAKE_OWNERSHIP_NAME, &luid));

  // Enable, disable and restore the previous state, in a child so the test process keeps its
  // capabilities whatever happens.
  auto adjust = [&](HANDLE token, DWORD attributes, TOKEN_PRIVILEGES* previous) {
    TOKEN_PRIVILEGES state{1, {{luid, attributes}}};
    DWORD length = 0;
    if (!AdjustTokenPrivileges(token, FALSE, &state, sizeof(TOKEN_PRIVILEGES), previous, &length)) return -1;
    // AdjustTokenPrivileges can return TRUE without having assigned the privilege, and only the
    // last error tells. So 0 here means full success, and -1 means the call itself failed.
    return static_cast<int>(GetLastError());
  };
  EXPECT_EQ(test::InChild([&] {
              HANDLE token;
              if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return 10;
              TOKEN_PRIVILEGES previous{};
              // The privilege is already on for root, so enabling it changes nothing and the
              // previous state lists no privileges.
              if (adjust(token, SE_PRIVILEGE_ENABLED, &previous) != 0 || previous.PrivilegeCount != 0) return 11;
              // This call does change something, so previous now holds the one privilege with its
              // old attribute, ready to be put back below.
              if (adjust(token, 0, &previous) != 0 || previous.PrivilegeCount != 1 ||
                  previous.Privileges[0].Attributes != SE_PRIVILEGE_ENABLED)
                return 12;
              // Disabled, root cannot take a file it does not own.
              const std::string f = "/tmp/mvkplatform-own-" + std::to_string(::getpid());
              ::close(::open(f.c_str(), O_CREAT | O_WRONLY, 0600));
              int taken = ::chown(f.c_str(), 65534, 65534) == 0 && ::chown(f.c_str(), 0, 0) == 0;
              if (adjust(token, previous.Privileges[0].Attributes, nullptr) != 0) return 14;
              // Packs both attempts into one number: the first, made while disabled, counts 2 and
              // the one after restoring counts 1. Only a refusal followed by a success gives 0 * 2
              // + 1 = 1; a first attempt that got through would give 2 or 3.
              taken = taken * 2 + (::chown(f.c_str(), 0, 0) == 0);
              ::unlink(f.c_str());
              if (taken != 1) return 13;
              return 0;
            }),
            0);

  // A process without CAP_CHOWN cannot enable it.
  EXPECT_EQ(test::InChild([&] {
              if (!DropCapChown()) return 10;
              HANDLE token;
              if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return 12;
              // Exit codes hold 8 bits: answer whether the code was ERROR_NOT_ALL_ASSIGNED.
              return adjust(token, SE_PRIVILEGE_ENABLED, nullptr) == static_cast<int>(ERROR_NOT_ALL_ASSIGNED) ? 0 : 1;
            }),
            0);
}

// Checks SID text, length, copying and comparison, and the size checks on ACLs, without touching
// the file system.
TEST(Sids, WellKnownSidsAndTheirText) {
  PSID admins = NtSid(SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS);
  PSID users = NtSid(SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS);
  EXPECT_EQ(SidText(admins), "S-1-5-32-544");
  EXPECT_EQ(SidText(users), "S-1-5-32-545");
  // 8 bytes of header plus two sub-authorities of 4 bytes each. The copy into 12 bytes below must
  // therefore fail, while one into 16 fits.
  EXPECT_EQ(GetLengthSid(admins), 16u);
  EXPECT_FALSE(EqualSid(admins, users));
  BYTE copy[16];
  EXPECT_FALSE(CopySid(12, copy, admins));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_TRUE(CopySid(sizeof(copy), copy, admins));
  EXPECT_TRUE(EqualSid(copy, admins));
  // The authority is six bytes, most significant first. A value too large for 32 bits is written
  // as twelve hex digits instead of in decimal, and the 1 in the second byte makes it so.
  SID_IDENTIFIER_AUTHORITY odd = {{0, 1, 0, 0, 0, 2}};
  PSID big = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&odd, 1, 7, 0, 0, 0, 0, 0, 0, 0, &big));
  EXPECT_EQ(SidText(big), "S-1-0x000100000002-7");
  // The first byte is the revision, and 9 is not a valid one, so the conversion must fail and
  // SidText returns the error form.
  BYTE bad[8] = {9, 0};
  EXPECT_EQ(SidText(bad), "error " + std::to_string(ERROR_INVALID_SID));

  // An ACL too small for another entry.
  BYTE buffer[8 + 8 + 12];
  // The 28 bytes hold a header of 8 and an entry whose SID is 12 bytes long. The Administrators
  // SID has 16, so 32 would be needed and the add must fail.
  auto* acl = reinterpret_cast<PACL>(buffer);
  ASSERT_TRUE(InitializeAcl(acl, sizeof(buffer), ACL_REVISION));
  EXPECT_FALSE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_READ, admins));
  EXPECT_EQ(GetLastError(), ERROR_ALLOTTED_SPACE_EXCEEDED);
  // 4 bytes cannot hold even the 8-byte ACL header.
  EXPECT_FALSE(InitializeAcl(acl, 4, ACL_REVISION));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  FreeSid(big);
  FreeSid(admins);
  FreeSid(users);
}

// Looks up names in the usual two passes, first for the sizes and then for the data, and repeats
// the lookup with the domain in front.
TEST(Accounts, LookupAccountNameOverPasswd) {
  struct Case {
    std::u16string name;
    std::string sid;
    SID_NAME_USE use;
    // When true, the domain depends on the machine the test runs on, so its text is not compared.
    bool machineDomain;
  };
  const std::vector<Case> cases = {
      {u"root", "S-1-5-18", SidTypeWellKnownGroup, false},
      {u"nobody", "S-1-22-1-65534", SidTypeUser, true},
  };
  for (const auto& c : cases) {
    DWORD sidSize = 0, domainSize = 0;
    SID_NAME_USE use;
    EXPECT_FALSE(LookupAccountNameW(nullptr, c.name.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    ASSERT_GT(sidSize, 0u);
    std::vector<BYTE> sid(sidSize);
    std::u16string domain(domainSize, u'\0');
    ASSERT_TRUE(LookupAccountNameW(nullptr, c.name.c_str(), sid.data(), &sidSize, domain.data(), &domainSize, &use));
    // The sizing call counts the terminating null, but the successful call reports the length
    // without it, so this trims the string to the bare name.
    domain.resize(domainSize);
    EXPECT_EQ(SidText(sid.data()), c.sid);
    EXPECT_EQ(use, c.use);
    if (!c.machineDomain) {
      EXPECT_EQ(domain, u"NT AUTHORITY");
    }
    // The qualified form names the same account.
    const std::u16string qualified = domain + u"\\" + c.name;
    // One more than the name's length, to make room again for the terminating null.
    DWORD s2 = sidSize, d2 = static_cast<DWORD>(domain.size() + 1);
    std::u16string domain2(d2, u'\0');
    EXPECT_TRUE(LookupAccountNameW(nullptr, qualified.c_str(), sid.data(), &s2, domain2.data(), &d2, &use));
  }
  DWORD sidSize = 0, domainSize = 0;
  SID_NAME_USE use;
  EXPECT_FALSE(LookupAccountNameW(nullptr, u"no-such-account-here", nullptr, &sidSize, nullptr, &domainSize, &use));
  EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
  // The account exists, but under a domain that is not this machine's, so the qualifier must be
  // checked and not just skipped.
  EXPECT_FALSE(LookupAccountNameW(nullptr, u"OTHERHOST\\root", nullptr, &sidSize, nullptr, &domainSize, &use));
  EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
}

}  // namespace
