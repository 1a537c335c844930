#include <mvkfl/network/ipc/address.h>
#include <mvkfl/network/ipc/connection.h>
#include <mvkfl/network/ipc/detail/address.h>
#include <mvkfl/util/exception.h>

#include <gtest/gtest.h>

#include <win32/winsock2.h>

#include <fstream>
#include <sstream>

#include <mvktest/child.h>
#include <sys/stat.h>

#include "ipc_fixture.h"

using namespace mvkfl::network::ipc;
using ipc_test::IpcFolders;
using ipc_test::RawSocket;

namespace {

// A missing file reads as an empty string, so callers that need the file to exist must check that
// separately.
std::string Read(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces earlier content. The temporary stream is closed before the function returns, so the
// text can be read at once.
void Write(const std::filesystem::path& file, const std::string& text) { std::ofstream(file) << text; }

}  // namespace

TEST(IpcAddress, VersionDecidesTheTransport) {
  IpcFolders folders;
  EXPECT_TRUE(UnixDomainSocketIsSupported());  // the stand-in's own 10.0.19045
  // The results fit an element-by-element comparison that must be strictly greater than {10, 0,
  // 19041}. Build "19041.1" parses to {10, 0, 19041, 1}, which is longer and so greater; build "x"
  // leaves {10, 0}, a mere prefix and so smaller; {9, 9, 99999} already loses on its first number.
  const struct {
    DWORD major, minor;
    const char* build;
    std::vector<unsigned long> parsed;
    bool supported;
  } cases[] = {
      {10, 0, "19041", {10, 0, 19041}, false},      {10, 0, "19042", {10, 0, 19042}, true},
      {11, 0, "0", {11, 0, 0}, true},               {10, 0, "17763", {10, 0, 17763}, false},
      {10, 0, "22631", {10, 0, 22631}, true},       {10, 0, "x", {10, 0}, false},
      {10, 0, "", {10, 0}, false},                  {10, 0, "19041.1", {10, 0, 19041, 1}, true},
      {9, 9, "99999", {9, 9, 99999}, false},
  };
  for (const auto& c : cases) {
    ipc_test::SetOsVersion(c.major, c.minor, c.build);
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + "." + c.build);
    EXPECT_EQ(detail::ParseOsVersion(), c.parsed);
    EXPECT_EQ(UnixDomainSocketIsSupported(), c.supported);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(detail::GetAddress("cli.mvk", false).rfind(c.supported ? "ipc://" : "tcp://127.0.0.1:", 0), 0u);
  }
}

TEST(IpcAddress, MissingVersionThrowsTheInventoryReason) {
  IpcFolders folders;
  HKEY key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, KEY_SET_VALUE,
                          &key),
            0);
  // A build number that is absent must throw, unlike one that is present but unreadable, which
  // above only shortened the parsed version.
  ASSERT_EQ(RegDeleteValueW(key, u"CurrentBuildNumber"), 0);
  RegCloseKey(key);
  try {
    UnixDomainSocketIsSupported();
    FAIL();
  } catch (const mvkfl::util::Exception& e) {
    // The wording is left open; the file recorded in the exception tells where it was raised.
    EXPECT_FALSE(std::string(e.what()).empty());
    EXPECT_EQ(e.file, "src/network/win/ipc");
  }
}

TEST(IpcAddress, ScopesAndFilePaths) {
  IpcFolders folders;
  EXPECT_EQ(IpcDirectoryPath(), folders.Comm().string());
  EXPECT_EQ(IpcUserDirectoryPath(), folders.CommExt().string());
  EXPECT_EQ(detail::GetIpcFilePath("cli.mvk", false), (folders.Comm() / "cli.mvk").string());
  EXPECT_EQ(detail::GetIpcFilePath("pb.mvk", true), (folders.CommExt() / "pb.mvk").string());
  EXPECT_EQ(detail::GetAddress("pb.mvk", true), "ipc://" + (folders.CommExt() / "pb.mvk").string());
  EXPECT_EQ(detail::GetIpcFilePath("/elsewhere/x.mvk", false), "/elsewhere/x.mvk");  // as the standard join does
  EXPECT_EQ(ipc_test::ThrownMessage([] { detail::GetIpcFilePath("", true); }), "IPC file name must not be empty.");
  EXPECT_TRUE(std::filesystem::is_empty(folders.Comm() / "Ext"));  // resolving an ipc:// name writes nothing
}

TEST(IpcAddress, PortFiles) {
  IpcFolders folders;
  ipc_test::UseTcp();
  const auto file = folders.Comm() / "cli.mvk";
  // Five characters are enough for the highest port, 65535, and no more are used: "123456" yields
  // 12345 while the file keeps all six digits.
  const struct {
    const char* content;
    const char* port;
  } cases[] = {{"50123", "50123"}, {"8080", "8080"}, {"123456", "12345"}};
  for (const auto& c : cases) {
    Write(file, c.content);
    EXPECT_EQ(ReadPortFile(file.string()), c.port);
    EXPECT_EQ(detail::GetAddress("cli.mvk", false), std::string("tcp://127.0.0.1:") + c.port);
    EXPECT_EQ(Read(file), c.content);  // a readable port file is left as it is
  }
  // A null pointer stands for no file and "" for an empty one; in both cases GetAddress has to
  // choose a port and write it. The cast gives the braced list a single element type.
  for (const char* content : {static_cast<const char*>(nullptr), ""}) {
    std::filesystem::remove(file);
    if (content) Write(file, content);
    const std::string address = detail::GetAddress("cli.mvk", false);
    // Read only after GetAddress, which creates the content that the address is compared with.
    const std::string port = Read(file);
    EXPECT_EQ(address, "tcp://127.0.0.1:" + port);
    EXPECT_GT(std::stoi(port), 0);
    EXPECT_LT(std::stoi(port), 65536);
    EXPECT_EQ(port.find_first_not_of("0123456789"), std::string::npos);
  }
  // The user scope has port files of its own.
  const std::string user = detail::GetAddress("cli.mvk", true);
  EXPECT_EQ(user, "tcp://127.0.0.1:" + Read(folders.CommExt() / "cli.mvk"));
  // A missing file yields an empty string and no exception.
  EXPECT_EQ(ReadPortFile((folders.root / "none").string()), "");
}

TEST(IpcAddress, PortFileFailures) {
  IpcFolders folders;
  ipc_test::UseTcp();
  // A directory where the port file belongs is reported, never deleted.
  const auto taken = folders.Comm() / "cli.mvk";
  // The nested file makes the directory non-empty and shows afterwards whether anything inside was
  // touched.
  std::filesystem::create_directories(taken / "inner");
  Write(taken / "inner" / "keep", "data");
  EXPECT_EQ(ipc_test::ThrownMessage([] { detail::GetAddress("cli.mvk", false); }),
            "Could not write port file '" + taken.string() + "'");
  EXPECT_EQ(Read(taken / "inner" / "keep"), "data");

  // Without its folder the port file cannot be created, and the error text is the same as for the
  // directory above.
  std::filesystem::remove_all(folders.CommExt());
  const auto missing = folders.CommExt() / "pb.mvk";
  try {
    detail::GetAddress("pb.mvk", true);
    FAIL();
  } catch (const mvkfl::util::Exception& e) {
    EXPECT_EQ(std::string(e.what()), "Could not write port file '" + missing.string() + "'");
    EXPECT_EQ(e.file, "src/network/win/ipc");
  }
}

TEST(IpcAddress, PortFilesAreNeverReachedThroughALinkOrTakenFromAnotherUser) {
  IpcFolders folders;
  ipc_test::UseTcp();
  // With the mask cleared, the permission bits seen below are the ones the code asked for and not
  // a product of the environment.
  const mode_t umask = ::umask(0);
  // A link planted at the port file: neither read nor written through, the target stays as it was.
  const auto target = folders.root / "target";
  Write(target, "4242");
  ::chmod(target.c_str(), 0600);
  const auto file = folders.Comm() / "cli.mvk";
  std::filesystem::create_symlink(target, file);
  // The link leads to a readable "4242", so the empty result shows that it was not followed.
  EXPECT_EQ(ReadPortFile(file.string()), "");
  const std::string address = detail::GetAddress("cli.mvk", false);
  EXPECT_EQ(Read(target), "4242");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // lstat looks at the path itself where stat would follow a link, so this proves that the link
  // was replaced by a regular file.
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  ASSERT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "a fixed mode, whatever the umask";
  EXPECT_EQ(address, "tcp://127.0.0.1:" + Read(file));
  ::umask(umask);

  // The link checks above have already run; only the ownership checks need root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as another uid";
  // Another user's port file in the folder every user may write is not believed.
  const auto foreign = folders.CommExt() / "pb.mvk";
  Write(foreign, "4242");
  ASSERT_EQ(::chown(foreign.c_str(), mvktest::kOtherUid, mvktest::kOtherUid), 0);
  EXPECT_EQ(ReadPortFile(foreign.string()), "");
  EXPECT_NE(detail::GetAddress("pb.mvk", true), "tcp://127.0.0.1:4242");
  // Root's own file is believed by everybody.
  const int code = mvktest::RunInChild([&] {
    // A separate code for a failed user switch keeps it apart from 1, a file that was not
    // believed. The file is root's here, because the test gets this far only as root.
    if (!mvktest::BecomeOtherUser()) return 77;
    return ReadPortFile(file.string()).empty() ? 1 : 0;
  });
  EXPECT_EQ(code, 0);
}

TEST(IpcAddress, AvailablePortIsFreeAndWinsockIsCleanedUp) {
  IpcFolders folders;
  const int port = GetAvailableTcpPort();
  // A count of zero means that each startup made while looking for a port was matched by a
  // cleanup.
  EXPECT_EQ(win32::winsock_startup_count(), 0);
  RawSocket rep(ZMQ_REP);
  // The bind succeeds only if the search has released the port again.
  EXPECT_EQ(rep.Bind("tcp://127.0.0.1:" + std::to_string(port)), 0);
  const auto file = folders.Comm() / "gen.mvk";
  const std::string generated = GeneratePortFile(file.string());
  EXPECT_EQ(Read(file), generated);
}

TEST(IpcAddress, TcpConnectionMeetsARawPeerAtThePortFilesPort) {
  IpcFolders folders;
  ipc_test::UseTcp();
  const auto file = folders.Comm() / "cli.mvk";
  {
    Connection server(Type::Rep, "cli.mvk", false);
    server.Set(Option::RcvTimeo, 5000);
    server.Start(true);
    RawSocket client(ZMQ_REQ);
    // The raw client learns the port from the file alone, as a separate process would.
    ASSERT_EQ(client.Connect("tcp://127.0.0.1:" + Read(file)), 0);
    ASSERT_TRUE(client.Send("status"));
    EXPECT_EQ(server.Receive(true), "status");
    server.Send("running", true);
    EXPECT_EQ(client.Receive(), "running");

    // The second connection uses the same name, finds the port already in the file and so collides
    // with the first server's bind.
    Connection second(Type::Rep, "cli.mvk", false);
    EXPECT_EQ(ipc_test::ThrownMessage([&] { second.Start(true); }), "Could not bind socket: Address already in use");
    EXPECT_TRUE(std::filesystem::exists(file));
  }
  EXPECT_FALSE(std::filesystem::exists(file));  // the binder removed its port file
}
