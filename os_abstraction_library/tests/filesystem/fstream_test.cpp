#include <gtest/gtest.h>
#include <mvk/filesystem/fstream.h>

#include "fs_fixture.h"

#include <csignal>
#include <cstddef>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/stat.h>

using mvk::filesystem::FStream;
using mvk::filesystem::path;
namespace sfs = std::filesystem;
using std::ios;

namespace {

constexpr auto kPerms = sfs::perms(0644);

int Mode(ios::openmode m) { return static_cast<int>(m); }

}  // namespace

// Unlike std::fstream, plain out does not empty an existing file: writing "ab" replaces the first
// two of ten bytes and the other eight stay.
TEST(FStream, OpenModes) {
  struct {
    const char* name;
    ios::openmode mode;
    const char* after;  // file content after writing "ab"
  } cases[] = {
      {"out keeps the content and writes from the start", ios::out, "ab23456789"},
      {"out|trunc empties", ios::out | ios::trunc, "ab"},
      {"app writes at the end", ios::app, "0123456789ab"},
      {"in|out writes from the start", ios::in | ios::out, "ab23456789"},
      {"out|ate starts at the end", ios::out | ios::ate, "0123456789ab"},
      {"binary changes nothing", ios::out | ios::binary, "ab23456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fstest::Scratch s;
    s.File("f", "0123456789");
    {
      FStream f(s.P("f"), Mode(c.mode), kPerms);
      ASSERT_TRUE(f.is_open());
      f << "ab";
      EXPECT_TRUE(f.good());
    }
    EXPECT_EQ(s.Read("f"), c.after);
  }
}

TEST(FStream, TruncWithoutOutKeepsTheFile) {
  fstest::Scratch s;
  s.File("f", "0123456789");
  // Without out, trunc has no effect here, and the open still succeeds; a std::fstream would
  // refuse this combination.
  FStream f(s.P("f"), Mode(ios::in | ios::trunc), kPerms);
  std::string text;
  f >> text;
  EXPECT_EQ(text, "0123456789");
  EXPECT_EQ(s.Read("f"), "0123456789");
}

// Seeking does not move where an appending stream writes: XY lands at offset 3 and Z at 5,
// although the seeks asked for 0 and 1.
TEST(FStream, AppendGoesToTheEndAfterASeek) {
  fstest::Scratch s;
  s.File("f", "abc");
  FStream f(s.P("f"), Mode(ios::app), kPerms);
  f.seekp(0);
  f.write("XY", 2);
  f.seekp(1);
  f.put('Z');
  f.close();
  EXPECT_EQ(s.Read("f"), "abcXYZ");
}

TEST(FStream, CreatesMissingFilesOnlyWhenWriting) {
  fstest::Scratch s;
  {
    FStream f(s.P("new"), Mode(ios::in | ios::out), sfs::perms(0600));
    f << "hi";
  }
  EXPECT_EQ(s.Read("new"), "hi");
  // The owner's write right is full control, which runs no data file: 0600 stays 0600.
  EXPECT_EQ(sfs::status(s("new")).permissions() & sfs::perms::mask, sfs::perms(0600));
  try {
    FStream f(s.P("missing"), Mode(ios::in), kPerms);
    ADD_FAILURE() << "opened a missing file for reading";
  } catch (const sfs::filesystem_error& e) {
    EXPECT_EQ(e.code().value(), 2);
    EXPECT_NE(std::string(e.what()).find("CreateFile"), std::string::npos);
  }
  EXPECT_FALSE(sfs::exists(s("missing")));
}

TEST(FStream, ReadsAfterPeekAndSeeks) {
  fstest::Scratch s;
  s.File("f", "abcdefghijklmnop");
  FStream f(s.P("f"), Mode(ios::in | ios::out), kPerms);
  EXPECT_EQ(f.peek(), 'a');
  EXPECT_EQ(f.tellg(), 0);  // the peeked byte is not read yet
  char buf[4] = {};
  f.read(buf, 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_EQ(f.peek(), 'd');
  EXPECT_EQ(f.tellg(), 3);
  // The relative seek counts from 3, where the reader stands, and not from behind the peeked 'd':
  // 3 + 5 = 8.
  f.seekg(5, ios::cur);
  EXPECT_EQ(f.tellg(), 8);
  EXPECT_EQ(f.get(), 'i');
  // Reading 'i' moved the position to 9, so five further is 14, the offset of 'o'.
  EXPECT_EQ(f.rdbuf()->pubseekoff(5, ios::cur, ios::in | ios::out), 14);
  EXPECT_EQ(f.get(), 'o');
  f.seekg(-2, ios::end);
  EXPECT_EQ(f.get(), 'o');
  f.seekg(0);
  EXPECT_EQ(f.rdbuf()->pubseekoff(0, ios::cur, ios::openmode{}), 0);  // neither in nor out: no move
  // After a peek a write lands where the reader stands.
  EXPECT_EQ(f.peek(), 'a');
  f.put('A');
  // The write at 0 moved the shared position to 1, so reading goes on with 'b'.
  EXPECT_EQ(f.get(), 'b');
  EXPECT_EQ(f.size(), 16u);
  f.close();
  EXPECT_EQ(s.Read("f"), "Abcdefghijklmnop");
}

TEST(FStream, ReadsToTheEnd) {
  fstest::Scratch s;
  s.File("f", "xyz");
  FStream f(s.P("f"), Mode(ios::in | ios::binary), kPerms);
  char buf[8] = {};
  f.read(buf, sizeof buf);
  EXPECT_EQ(f.gcount(), 3);
  EXPECT_TRUE(f.eof());
}

TEST(FStream, WriteToInputOnlyStreamGoesBad) {
  fstest::Scratch s;
  s.File("f", "abc");
  FStream f(s.P("f"), Mode(ios::in), kPerms);
  f << "zz";
  EXPECT_TRUE(f.bad());
  // The first stream is already bad, so the single-character path through put needs a fresh one to
  // be tested.
  FStream g(s.P("f"), Mode(ios::in), kPerms);
  g.put('z');
  EXPECT_TRUE(g.bad());
  EXPECT_EQ(s.Read("f"), "abc");
}

TEST(FStream, CloseTwiceAndMoves) {
  fstest::Scratch s;
  s.File("f", "12345");
  FStream f(s.P("f"), Mode(ios::in | ios::out), kPerms);
  EXPECT_EQ(f.size(), 5u);
  FStream g(std::move(f));
  EXPECT_FALSE(f.is_open());  // NOLINT(bugprone-use-after-move): moved-from streams are inert
  EXPECT_EQ(f.size(), 0u);
  EXPECT_TRUE(g.is_open());
  EXPECT_TRUE(g.good());
  // One byte is read before the second move, so that h has to continue at '2' and prove that the
  // position moved along.
  EXPECT_EQ(g.get(), '1');

  s.File("other", "zz");
  // Opened for output only, so the read after the assignment also shows that h took over the mode
  // of g.
  FStream h(s.P("other"), Mode(ios::out), kPerms);
  h = std::move(g);
  EXPECT_EQ(h.get(), '2');
  h.close();
  EXPECT_FALSE(h.fail());
  h.close();  // harmless
  EXPECT_FALSE(h.fail());
  EXPECT_FALSE(h.is_open());
  EXPECT_EQ(h.size(), 0u);
  h.get();
  EXPECT_TRUE(h.fail());
}

TEST(FStream, ShortWriteReportsTheBytesWritten) {
  fstest::Scratch s;
  const std::string name = s("f");
  const int code = fstest::RunInChild([&] {
    // By default SIGXFSZ would kill the child at the size limit; when it is ignored, the write
    // fails with an error instead.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4, 4};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 1;
    FStream f(path(name), Mode(ios::out | ios::trunc), kPerms);
    // Four of the ten bytes fit under the limit, and the count must say so. The next write has no
    // room at all and must set bad.
    if (f.rdbuf()->sputn("0123456789", 10) != 4) return 2;
    f.write("x", 1);
    if (!f.bad()) return 3;
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(s.Read("f"), "0123");
}

namespace {

// Makes fsync and fdatasync fail with EIO in this process from now on, the way a failing disk
// answers them.
bool BreakSync() {
  // Loads the system call number and compares it twice. A match with fsync jumps over the second
  // test to the EIO answer, a match with fdatasync falls through to it, and any other call skips
  // to ALLOW.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fdatasync, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // An unprivileged process may install a filter only after setting no_new_privs, so the order of
  // the two calls matters.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace

TEST(FStream, FailingFlushAndCloseAreReported) {
  fstest::Scratch s;
  const std::string name = s("f");
  const int code = fstest::RunInChild([&] {
    FStream f(path(name), Mode(ios::out), kPerms);
    f << "data";
    if (!BreakSync()) return 1;
    f.flush();
    if (!f.bad()) return 2;
    // Clearing the state first ensures that the failure seen below comes from close and not from
    // the flush. The stream must count as closed even so.
    f.clear();
    f.close();
    if (!f.fail() || f.is_open()) return 3;
    return 0;
  });
  EXPECT_EQ(code, 0);
}
