/*
 * Exercises three things: publishing a file through a temporary beside its target, opening an
 * existing path only if it is of an accepted kind, and reading and writing a descriptor to the
 * end. Publish is the whole route in one call: make a Publication, write to its descriptor,
 * commit. Tests that need the state in between hold a Publication themselves, then judge the
 * folder by content, mode, identity and the number of temporary names. Where a second user is
 * needed, a forked child takes on that identity, so the test process stays root; without root
 * those tests are skipped.
 */
#include <gtest/gtest.h>
#include <mvkfl/util/detail/file_open.h>
#include <mvkfl/util/detail/file_publish.h>
#include <mvktest/child.h>
#include <mvktest/temp_dir.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using mvkfl::util::detail::Accept;
using mvkfl::util::detail::FileIdentity;
using mvkfl::util::detail::IdentityAt;
using mvkfl::util::detail::OpenExisting;
using mvkfl::util::detail::Publication;
using mvkfl::util::detail::PublishOptions;

namespace {

// A file that cannot be opened gives an empty string, so a missing file and an empty one look the
// same here.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// An existing file is truncated in place and keeps its mode and owner; a new one gets 0666 less
// the umask.
void Put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// rfind with position 0 can match only at the start of the name, so this is a prefix test.
// Temporaries of any target and any process count.
int Temporaries(const fs::path& folder) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().rfind(".mvk.", 0) == 0) ++count;
  return count;
}

// lstat reports on a link itself, not on what it points to. Failure gives 0, a mode that no test
// expects, so a missing file fails the comparison.
mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The && chain stops at the first failure, so a partly written file is not committed; the
// Publication then ends uncommitted as the function returns.
bool Publish(const fs::path& target, const std::string& text, mode_t mode) {
  Publication file(target, PublishOptions{mode});
  return file && mvkfl::util::detail::WriteAll(file.Descriptor(), text.data(), text.size()) && file.Commit();
}

// The umask belongs to the whole process and is inherited by children, so it is put back when the
// scope ends, also when an ASSERT returns early.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// A folder every user may write, with the sticky bit, as /tmp is.
class SharedFolder : public mvktest::TempDir {
 public:
  // chmod is not subject to the umask, so the folder gets exactly these bits. With the sticky bit,
  // the second user can add names but not remove or rename root's files.
  SharedFolder() { ::chmod(path().c_str(), 01777); }
};

bool Root() { return ::geteuid() == 0; }

TEST(PublishTest, NewFileGetsItsModeFromTheCodeWhateverTheUmask) {
  mvktest::TempDir folder;
  // With a umask of 0 the kernel takes no bits away, so a file created too wide would show in
  // ModeOf.
  Umask open(0);
  for (const mode_t mode : {0600u, 0640u, 0644u}) {
    // to_string prints decimal: 0600 becomes "file384", so each mode has a target of its own and
    // no old file's mode plays a part.
    const fs::path target = folder.path() / ("file" + std::to_string(mode));
    ASSERT_TRUE(Publish(target, "content", mode));
    EXPECT_EQ(ModeOf(target), mode);
    EXPECT_EQ(Read(target), "content");
  }
  EXPECT_EQ(Temporaries(folder.path()), 0);
}

TEST(PublishTest, ReplacedFileKeepsOnlyWhatBothGrant) {
  mvktest::TempDir folder;
  Umask open(0);
  struct Case {
    mode_t old, asked, expected;
  };
  // The expected mode is the bitwise AND of the other two: 0640 & 0604 = 0600, where the group's
  // read bit is only in the old mode and the others' only in the asked one.
  for (const Case c : {Case{0600, 0644, 0600}, Case{0666, 0640, 0640}, Case{0640, 0604, 0600}, Case{0644, 0644, 0644}}) {
    const fs::path target = folder.path() / "file";
    // From the second round on the file exists with the last round's mode, which Put leaves alone;
    // the chmod after it sets the case's old mode.
    Put(target, "old");
    ::chmod(target.c_str(), c.old);
    ASSERT_TRUE(Publish(target, "new", c.asked));
    EXPECT_EQ(ModeOf(target), c.expected) << std::oct << c.old << " asked " << c.asked;
    EXPECT_EQ(Read(target), "new");
  }
}

TEST(PublishTest, UnfinishedPublicationLeavesTheTargetAsItWas) {
  mvktest::TempDir folder;
  const fs::path target = folder.path() / "file";
  Put(target, "old");
  {
    Publication file(target);
    ASSERT_TRUE(file);
    EXPECT_EQ(file.Temporary().parent_path(), folder.path());
    // 22 characters of prefix, 16 hex digits and the 4 of ".tmp" make 42. The test that occupies
    // the temporary names relies on the same layout.
    EXPECT_EQ(file.Temporary().filename().string().size(), 42u);
    ASSERT_TRUE(mvkfl::util::detail::WriteAll(file.Descriptor(), "partial", 7));
    EXPECT_EQ(Temporaries(folder.path()), 1);
  }
  EXPECT_EQ(Read(target), "old");
  EXPECT_EQ(Temporaries(folder.path()), 0);
  // The same cleanup must happen when an exception, not the normal end of the scope, destroys the
  // Publication.
  try {
    Publication file(target);
    throw std::runtime_error("unwinding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(Temporaries(folder.path()), 0);
}

TEST(PublishTest, LeftoversOfKilledWritersGoWithTheNextWriter) {
  mvktest::TempDir folder;
  const fs::path target = folder.path() / "file";
  // Writers that die while they write; several at once, so they hold different names.
  for (int round = 0; round < 3; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    std::vector<pid_t> writers;
    for (int i = 0; i < 4; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        // The child holds its Publication open in pause until SIGKILL, which runs no destructor,
        // so the temporary stays behind. The _exit keeps a child that wakes from going on with the
        // parent's test.
        Publication file(target);
        const char one = file ? 'y' : 'n';
        (void)::write(ready[1], &one, 1);
        ::pause();
        ::_exit(0);
      }
      writers.push_back(pid);
    }
    // One byte from each child, in whatever order, shows that all four temporaries exist; without
    // this wait the count below would depend on timing.
    for (size_t i = 0; i < writers.size(); ++i) {
      char one = 0;
      ASSERT_EQ(::read(ready[0], &one, 1), 1);
      EXPECT_EQ(one, 'y');
    }
    // While they live, nobody takes their files for leftovers.
    ASSERT_TRUE(Publish(target, "alive", 0600));
    EXPECT_EQ(Temporaries(folder.path()), 4);
    // kill may return before the process is gone. waitpid returns after it has ended and the
    // kernel has closed its descriptors, so the next Publish meets only dead writers.
    for (const pid_t pid : writers) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_TRUE(Publish(target, "after", 0600));
    EXPECT_EQ(Temporaries(folder.path()), 0);
    EXPECT_EQ(Read(target), "after");
  }
}

TEST(PublishTest, AnotherUsersFilesAtTheTemporaryNamesNeitherGoNorStopTheWriter) {
  if (!Root()) GTEST_SKIP() << "needs root to act as a second user";
  SharedFolder folder;
  const fs::path target = folder.path() / "file";
  // The other user takes every name a writer would choose first.
  std::string names;
  {
    Publication probe(target);
    ASSERT_TRUE(probe);
    // Keeps the part before the 16 digits and ".tmp". The probe goes at the end of this block,
    // before the child takes the names, so its own name is free again for O_EXCL.
    names = probe.Temporary().filename().string().substr(0, 22);
  }
  ASSERT_EQ(mvktest::RunInChild([&] {
              if (!mvktest::BecomeOtherUser()) return 1;
              for (int slot = 0; slot < 16; ++slot) {
                char number[17];
                // Slot 10 becomes "000000000000000a": 16 digits, and the 17th byte of the buffer
                // holds the terminating NUL.
                std::snprintf(number, sizeof(number), "%016x", slot);
                const fs::path name = folder.path() / (names + number + ".tmp");
                const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                if (fd < 0) return 2;
                ::fchmod(fd, 0666);
                ::close(fd);
              }
              return 0;
            }),
            0);
  ASSERT_TRUE(Publish(target, "root's", 0600));
  EXPECT_EQ(Read(target), "root's");
  // Exactly the 16 planted files remain: none was removed, and the writer's own temporary is gone.
  // Their size of 0 shows that no content went into them.
  EXPECT_EQ(Temporaries(folder.path()), 16);
  for (const auto& entry : fs::directory_iterator(folder.path()))
    if (entry.path() != target) {
      EXPECT_EQ(fs::file_size(entry.path()), 0u);
    }
}

TEST(PublishTest, WhatAnotherUserPlantsAtTheTargetNeverReceivesTheContent) {
  if (!Root()) GTEST_SKIP() << "needs root to act as a second user";
  SharedFolder folder;
  const fs::path target = folder.path() / "file";
  const fs::path secret = folder.path() / "secret";
  Put(secret, "root only");
  ::chmod(secret.c_str(), 0600);
  struct Plant {
    const char* what;
    // A plain function pointer, which the lambdas below convert to because they capture nothing.
    // It returns 0 once the object is planted.
    int (*make)(const char* target, const char* secret);
    bool refused;
  };
  const Plant plants[] = {
      {"own file", [](const char* t, const char*) { int fd = ::open(t, O_WRONLY | O_CREAT, 0666); ::fchmod(fd, 0666); return ::close(fd); }, false},
      {"link to root's file", [](const char* t, const char* s) { return ::symlink(s, t); }, true},
      {"link to a device", [](const char* t, const char*) { return ::symlink("/dev/null", t); }, true},
      {"FIFO", [](const char* t, const char*) { return ::mkfifo(t, 0666); }, true},
  };
  for (const Plant& plant : plants) {
    // Removes a link itself, not the file it points to, and does nothing when the target is
    // missing, as in the first round.
    fs::remove(target);
    ASSERT_EQ(mvktest::RunInChild([&] { return mvktest::BecomeOtherUser() && plant.make(target.c_str(), secret.c_str()) == 0 ? 0 : 1; }), 0) << plant.what;
    const FileIdentity planted = IdentityAt(target);
    Publication file(target, PublishOptions{0600});
    EXPECT_EQ(!file, plant.refused) << plant.what << ": " << file.Problem();
    if (file) {
      ASSERT_TRUE(mvkfl::util::detail::WriteAll(file.Descriptor(), "root's", 6));
      ASSERT_TRUE(file.Commit());
      struct stat st {};
      ASSERT_EQ(::lstat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 0u) << plant.what;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << plant.what;
      // A new identity proves replacement. Writing into the planted file would leave it owned by
      // the other user, who could still read it through a descriptor opened earlier.
      EXPECT_FALSE(IdentityAt(target) == planted) << plant.what;
    } else {
      EXPECT_NE(file.Problem().find(target.string()), std::string::npos) << file.Problem();
      EXPECT_TRUE(IdentityAt(target) == planted) << plant.what;
    }
    EXPECT_EQ(Read(secret), "root only");
  }
}

TEST(PublishTest, OwnLinkInAFolderOfItsOwnIsFollowed) {
  mvktest::TempDir folder;
  ::chmod(folder.path().c_str(), 0755);
  fs::create_directory(folder.path() / "real");
  // A relative link target is resolved from the folder that holds the link, so "real" means the
  // folder made just above.
  fs::create_directory_symlink("real", folder.path() / "alias");
  fs::create_symlink("real/file", folder.path() / "link");
  ASSERT_TRUE(Publish(folder.path() / "link", "through", 0600));
  // The link must survive: the content replaces the file it points to, not the link.
  EXPECT_TRUE(fs::is_symlink(folder.path() / "link"));
  EXPECT_EQ(Read(folder.path() / "real" / "file"), "through");
  ASSERT_TRUE(Publish(folder.path() / "alias" / "other", "folder", 0600));
  EXPECT_EQ(Read(folder.path() / "real" / "other"), "folder");
  PublishOptions strict;
  strict.followTrustedLink = false;
  Publication refused(folder.path() / "link", strict);
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.Error(), ELOOP);
}

TEST(PublishTest, CommitIfUnchangedPublishesOnlyOverWhatWasSeen) {
  mvktest::TempDir folder;
  const fs::path target = folder.path() / "file";
  {
    Publication first(target);
    Publication second(target);
    ASSERT_TRUE(first && second);
    // An empty identity stands for no file at the target. Both writers start from that state; the
    // first commit creates the file, so the second finds one and must report a change.
    EXPECT_EQ(first.CommitIfUnchanged({}), Publication::Outcome::kPublished);
    EXPECT_EQ(second.CommitIfUnchanged({}), Publication::Outcome::kChanged);
  }
  EXPECT_EQ(Temporaries(folder.path()), 0);
  const FileIdentity seen = IdentityAt(target);
  {
    Publication first(target);
    Publication second(target);
    ASSERT_TRUE(mvkfl::util::detail::WriteAll(first.Descriptor(), "1", 1));
    ASSERT_TRUE(mvkfl::util::detail::WriteAll(second.Descriptor(), "2", 1));
    EXPECT_EQ(first.CommitIfUnchanged(seen), Publication::Outcome::kPublished);
    // The first commit put a new file at the target, so the identity in seen no longer matches and
    // "1" stays.
    EXPECT_EQ(second.CommitIfUnchanged(seen), Publication::Outcome::kChanged);
  }
  EXPECT_EQ(Read(target), "1");
  EXPECT_EQ(Temporaries(folder.path()), 0);
}

TEST(OpenExistingTest, OnlyWhatIsMeantOpensAndNothingBlocks) {
  mvktest::TempDir folder;
  const fs::path regular = folder.path() / "regular";
  Put(regular, "text");
  const fs::path fifo = folder.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path link = folder.path() / "link";
  fs::create_symlink(regular, link);
  const fs::path device = folder.path() / "device";
  fs::create_symlink("/dev/null", device);
  const fs::path socket = folder.path() / "socket";
  // bind alone creates the socket file; no listen is needed, as nothing connects.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  struct Case {
    fs::path path;
    int flags;
    Accept accept;
    bool opens;
    const char* text;
  };
  const Case cases[] = {
      {regular, O_RDONLY, Accept::kRegular, true, ""},
      {regular, O_WRONLY | O_APPEND, Accept::kRegular, true, ""},
      {fifo, O_WRONLY, Accept::kRegular, false, "is a FIFO, not a regular file"},
      {fifo, O_RDONLY, Accept::kRegular, false, "is a FIFO, not a regular file"},
      {socket, O_RDONLY, Accept::kRegular, false, "is a socket, not a regular file"},
      {link, O_RDONLY, Accept::kRegular, false, "is a symbolic link"},
      {device, O_WRONLY, Accept::kRegularOrDevice, false, "is a symbolic link"},
      {"/dev/null", O_WRONLY, Accept::kRegular, false, "is a character device, not a regular file"},
      {"/dev/null", O_WRONLY, Accept::kRegularOrDevice, true, ""},
      {folder.path() / "missing", O_RDONLY, Accept::kRegular, false, "cannot be opened"},
  };
  for (const Case& c : cases) {
    auto opened = OpenExisting(c.path, c.flags, c.accept);
    EXPECT_EQ(static_cast<bool>(opened), c.opens) << c.path << " " << opened.problem;
    if (c.opens) {
      // Opening a FIFO for reading normally waits for a writer, so the cases above would hang if
      // the open blocked. A descriptor that is handed out must nevertheless be in blocking mode.
      EXPECT_EQ(::fcntl(opened.fd.Get(), F_GETFL) & O_NONBLOCK, 0);
    } else {
      EXPECT_NE(opened.error, 0);
      EXPECT_EQ(opened.problem.rfind("'" + c.path.string() + "' ", 0), 0u) << opened.problem;
      EXPECT_NE(opened.problem.find(c.text), std::string::npos) << opened.problem;
    }
  }
  ::close(listener);
}

TEST(FileIoTest, ReadAndWriteAllGoOnAfterShortCounts) {
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  // More than a pipe holds, read back in small pieces: the writer sees short counts.
  std::string text(1 << 20, '\0');
  // 31 is odd, so the bytes run through all 256 values before repeating, and pieces that are
  // shifted or swapped show up in the comparison.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 31);
  // With 10 bytes more than are sent, ReadAll cannot stop because the buffer is full; it has to go
  // on to the end of the stream and return 1048576, not 1048586.
  std::string back(text.size() + 10, '\0');
  ssize_t got = 0;
  std::thread reader([&] {
    got = mvkfl::util::detail::ReadAll(pipe[0], back.data(), back.size());
    ::close(pipe[0]);
  });
  std::thread writer([&] {
    // 1048 pieces of 1000 bytes and a last one of 576. Closing the write end afterwards is what
    // gives the reader its end of file.
    for (size_t at = 0; at < text.size(); at += 1000)
      EXPECT_TRUE(mvkfl::util::detail::WriteAll(pipe[1], text.data() + at, std::min<size_t>(1000, text.size() - at)));
    ::close(pipe[1]);
  });
  writer.join();
  // got and back are written by the reader thread, so they may be looked at only after this join.
  reader.join();
  ASSERT_EQ(got, static_cast<ssize_t>(text.size()));
  EXPECT_EQ(back.substr(0, text.size()), text);
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  // Cleared so that ENOSPC can only come from the write below: /dev/full refuses every write with
  // that error, and WriteAll must leave it in errno.
  errno = 0;
  EXPECT_FALSE(mvkfl::util::detail::WriteAll(full, "x", 1));
  EXPECT_EQ(errno, ENOSPC);
  ::close(full);
}

}  // namespace
