/*
 * Checks how permission bits turn into an access list of four entries and what they mean in
 * practice. The tests set rights or ownership through the library, read the list back through the
 * Windows security calls, and look at the same file through POSIX calls, partly as another user.
 * Two of them need root, because they act under a second uid or give files away. Links get special
 * attention: a change requested on a link must never reach its target.
 */
#include <gtest/gtest.h>
#include <mvk/filesystem/operations.h>
#include <mvk/filesystem/permissions.h>
#include <mvk/string/utf.h>
#include <win32/windows.h>

#include "fs_fixture.h"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>

using namespace mvk::filesystem;
namespace sfs = std::filesystem;

namespace {

// One entry of an access list in comparable form. The defaulted == lets whole lists be compared,
// so order and count matter as well as content.
struct Ace {
  std::string sid;
  DWORD mask;
  DWORD flags;
  bool operator==(const Ace&) const = default;
};

// Lets a failed comparison print its entries readably. Hexadecimal mode sticks to a stream, so it
// is switched back at the end.
std::ostream& operator<<(std::ostream& os, const Ace& a) {
  return os << a.sid << " mask " << std::hex << a.mask << " flags " << a.flags << std::dec;
}

// Returns the entries in their stored order, or an empty list when the query fails or there is no
// list. isProtected may be null and is written only when a list was read.
std::vector<Ace> ReadDacl(const path& p, bool* isProtected = nullptr) {
  // dacl points into the block that sd owns, so only sd is released, and only after the last use
  // of either.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD r = GetNamedSecurityInfoW(p.native().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                        nullptr, &dacl, nullptr, &sd);
  EXPECT_EQ(r, 0u);
  std::vector<Ace> out;
  if (r != 0 || !dacl) return out;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(dacl, i, &raw)) break;
    // The cast relies on the entry layout of header, mask and then SID, which ACCESS_ALLOWED_ACE
    // describes.
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    LPWSTR text = nullptr;
    ConvertSidToStringSidW(&ace->SidStart, &text);
    // A SID that can't be converted becomes "?", so the entry still counts and the comparison
    // fails visibly.
    out.push_back({text ? mvk::string::Utf16ToUtf8(text) : "?", ace->Mask, ace->Header.AceFlags});
    LocalFree(text);
  }
  if (isProtected) *isProtected = static_cast<SECURITY_DESCRIPTOR_RELATIVE*>(sd)->Control & SE_DACL_PROTECTED;
  LocalFree(sd);
  return out;
}

// The second list entry belongs to whoever runs the test, so its SID is derived from the effective
// uid and not written as a constant.
std::string ProcessUser() { return win32::user_sid_string(geteuid()); }

// 1 when another uid can open p for reading, 2 for writing.
int ForeignAccess(const std::string& p) {
  return fstest::RunAsOtherUser([&] {
    int access = 0;
    // Reading and writing are tried with separate opens, so a file that allows only one of them
    // still reports its bit; both together give 3.
    for (auto [flags, bit] : {std::pair{O_RDONLY, 1}, std::pair{O_WRONLY, 2}}) {
      const int fd = ::open(p.c_str(), flags);
      if (fd >= 0) access |= bit, ::close(fd);
    }
    return access;
  });
}

constexpr DWORD R = GENERIC_READ, W = GENERIC_WRITE, X = GENERIC_EXECUTE, ALL = GENERIC_ALL;

}  // namespace

TEST(Permissions, FourEntryListAndWhatAnotherUserGets) {
  FSTEST_REQUIRE_ROOT();
  // The three octal digits map to user, admins and users in turn: 0740 gives the user R | ALL | X,
  // the admins R and the users 0. A digit of 7 means R | ALL | X for the user but R | W | X |
  // DELETE for the other two. An entry without rights stays in the list with mask 0. The flags are
  // 3 with None and 0 with Protected.
  struct {
    unsigned perms;
    ExtendedPermissions ext;
    DWORD user, admins, users;
    DWORD flags;
    int foreign;  // what uid 65534 may do afterwards
  } cases[] = {
      {0, ExtendedPermissions::Protected, 0, 0, 0, 0, 0},
      {0777, ExtendedPermissions::None, R | ALL | X, R | W | X | DELETE, R | W | X | DELETE, 3, 3},
      // The local IPC endpoints' choice: others may read and write but not delete.
      {01766, ExtendedPermissions::Protected, R | ALL | X, R | W, R | W, 0, 3},
      {0740, ExtendedPermissions::None, R | ALL | X, R, 0, 3, 0},
  };
  for (const auto& c : cases) {
    // The trace prints the mode in decimal, so a failure in the 0740 row shows 480.
    SCOPED_TRACE(c.perms);
    fstest::Scratch s;
    s.File("f");
    Permissions(s.P("f"), sfs::perms(c.perms), c.ext);
    bool isProtected = false;
    const std::vector<Ace> expected{{"S-1-5-18", ALL, c.flags},
                                    {ProcessUser(), c.user, c.flags},
                                    {"S-1-5-32-544", c.admins, c.flags},
                                    {"S-1-5-32-545", c.users, c.flags}};
    EXPECT_EQ(ReadDacl(s.P("f"), &isProtected), expected);
    EXPECT_EQ(isProtected, c.ext == ExtendedPermissions::Protected);
    // Real opens under another uid confirm that the rights take effect, beyond what the list says.
    EXPECT_EQ(ForeignAccess(s("f")), c.foreign);
  }
}

TEST(Permissions, NewDirectoriesGetTheListToo) {
  fstest::Scratch s;
  s.Dir("a");
  CreatePath(s.P("a/b/c"), sfs::perms(0750), ExtendedPermissions::None);
  // Both created levels are checked, since a list set only on the last directory would leave "a/b"
  // without it.
  for (const char* dir : {"a/b", "a/b/c"}) {
    SCOPED_TRACE(dir);
    const auto dacl = ReadDacl(s.P(dir));
    // The size must be certain before the entries are indexed, hence ASSERT.
    ASSERT_EQ(dacl.size(), 4u);
    EXPECT_EQ(dacl[1], (Ace{ProcessUser(), R | ALL | X, 3}));
    EXPECT_EQ(dacl[2], (Ace{"S-1-5-32-544", R | X, 3}));
    EXPECT_EQ(dacl[3], (Ace{"S-1-5-32-545", 0, 3}));
  }
}

TEST(Permissions, RefusesMissingPathsOtherKindsAndLinks) {
  fstest::Scratch s;
  auto failure = [](const path& p) -> std::pair<int, std::string> {
    try {
      Permissions(p, sfs::perms(0700), ExtendedPermissions::None);
    } catch (const sfs::filesystem_error& e) {
      return {e.code().value(), e.what()};
    }
    return {-1, ""};
  };
  // The path is given with a backslash and the message must show it with '/'.
  auto [code, what] = failure(path(s("sub") + "\\missing"));
  EXPECT_EQ(code, 2);
  EXPECT_NE(what.find("Permission change attempted on nonexistent path: '" + s("sub") + "/missing'"), std::string::npos)
      << what;

  ASSERT_EQ(mkfifo(s("fifo").c_str(), 0600), 0);
  std::tie(code, what) = failure(s.P("fifo"));
  EXPECT_EQ(code, 87);
  EXPECT_NE(what.find("Permission change not allowed on path type: '" + s("fifo") + "'"), std::string::npos) << what;

  // A link must not redirect the change to its target.
  s.File("target");
  // The target starts at 0600 while the refused call asks for 0700, so a change that went through
  // the link would be visible.
  sfs::permissions(s("target"), sfs::perms(0600));
  s.Link(s("target"), "link");
  EXPECT_EQ(failure(s.P("link")).first, 87);
  EXPECT_EQ(sfs::status(s("target")).permissions() & sfs::perms::mask, sfs::perms(0600));

  // A local-socket endpoint is a path type that takes permissions.
  const int sock = s.Socket("endpoint");
  EXPECT_NO_THROW(Permissions(s.P("endpoint"), sfs::perms(01766), ExtendedPermissions::Protected));
  close(sock);
}

TEST(Permissions, ANameFlippedBetweenAFileAndALinkNeverChangesTheLinksTarget) {
  fstest::Scratch s;
  // The foreign file: only its owner may read it.
  s.File("foreign", "secret");
  ASSERT_EQ(::chmod(s("foreign").c_str(), 0600), 0);
  s.File("plain");
  // Another thread keeps swapping the name between the plain file and the link, atomically.
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    // Each new object is built under "spare" and then renamed over "name", so after the first
    // round the name always exists. The two kinds must alternate, because rename() does nothing
    // when both names are hard links to the same file.
    for (bool toLink = true; !stop; toLink = !toLink) {
      if (toLink)
        ::symlink(s("foreign").c_str(), s("spare").c_str());
      else
        ::link(s("plain").c_str(), s("spare").c_str());
      ::rename(s("spare").c_str(), s("name").c_str());
    }
  });
  // Success and refusal are both acceptable, depending on what the name was at that moment; only
  // the target's mode decides the test.
  int changed = 0, refused = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < end) {
    try {
      Permissions(s.P("name"), static_cast<sfs::perms>(01766), ExtendedPermissions::Protected);
      ++changed;
    } catch (const sfs::filesystem_error&) {
      ++refused;
    }
    struct stat st {};
    ASSERT_EQ(::stat(s("foreign").c_str(), &st), 0);
    // The mask includes the sticky bit, so any part of the requested 01766 that reached the target
    // would show.
    ASSERT_EQ(st.st_mode & 07777, 0600u) << "the link's target changed after " << changed << " changes";
  }
  // The thread runs until it sees this flag, so it must be set before join() or the wait would
  // never end.
  stop = true;
  flipper.join();
  EXPECT_GT(changed + refused, 0);
}

TEST(TakeOwnership, AsRootAndWithoutTheCapability) {
  FSTEST_REQUIRE_ROOT();
  fstest::Scratch s;
  s.File("f");
  // The file is given away first, so that taking it back has a visible effect.
  ASSERT_EQ(chown(s("f").c_str(), fstest::kOtherUid, fstest::kOtherUid), 0);
  TakeOwnership(s.P("f"));
  struct stat st{};
  ASSERT_EQ(stat(s("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);

  // A link is refused and its target keeps its owner.
  s.File("theirs");
  ASSERT_EQ(chown(s("theirs").c_str(), fstest::kOtherUid, fstest::kOtherUid), 0);
  s.Link(s("theirs"), "link");
  try {
    TakeOwnership(s.P("link"));
    ADD_FAILURE() << "link accepted";
  } catch (const sfs::filesystem_error& e) {
    EXPECT_EQ(e.code().value(), 5);
  }
  ASSERT_EQ(stat(s("theirs").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, fstest::kOtherUid);

  const std::string text = s("f");
  // The callback reports its result as a number: 0 for the expected refusal, 1 when the call was
  // accepted, 2 for a wrong code and 3 for a wrong message.
  const int code = fstest::RunAsOtherUser([&] {
    try {
      TakeOwnership(path(text));
      return 1;
    } catch (const sfs::filesystem_error& e) {
      if (e.code().value() != 1300) return 2;
      if (std::string(e.what()).find("Failed to enable 'take ownership' privilege: '" + text + "'") ==
          std::string::npos)
        return 3;
    }
    return 0;
  });
  EXPECT_EQ(code, 0);

  // The privilege is back to what it was: root still changes owners afterwards.
  ASSERT_EQ(chown(s("f").c_str(), fstest::kOtherUid, fstest::kOtherUid), 0);
  TakeOwnership(s.P("f"));
  ASSERT_EQ(stat(s("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}
