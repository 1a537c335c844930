/*
 * These tests fix the contract of RegistryKey and the functions around it: which paths are
 * accepted, how keys are opened, copied, moved and deleted, and how each value type is stored and
 * read back. Most checks compare the exact error text, including the Windows error number, through
 * ErrorOf, so rewording a message breaks them. Two helpers support this: one reads the stored
 * bytes directly through the platform call, the other yields a key object that is not open. The
 * last test forks a child under another account to check access rights.
 */
#include <mvk/registry.h>
#include <win32/errors.h>
#include <win32/winreg.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "registry_fixture.h"

using mvk::registry::CreateKey;
using mvk::registry::KeyAccess;
using mvk::registry::OpenKey;
using mvk::registry::RegistryContext;
using mvk::registry::RegistryKey;

namespace {

using RegistryKeys = RegistryFixture;

const RegistryContext kContext;

// The stored bytes, as RegQueryValueExW gives them.
std::string RawBytes(const std::string& path, const char16_t* name) {
  // Only the part after the first backslash is used, so "HKCU\\Software\\Bytes" becomes
  // "Software\\Bytes". The lookup is always below HKEY_CURRENT_USER, whatever root the path names.
  const std::string subkey = path.substr(path.find('\\') + 1);
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, subkey.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
  char buf[256];
  // The size goes in as the buffer's capacity and comes out as the number of bytes stored, so a
  // value read here must fit in 256 bytes.
  DWORD size = sizeof buf;
  EXPECT_EQ(RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size), ERROR_SUCCESS);
  RegCloseKey(key);
  return std::string(buf, size);
}

// Building the key creates HKCU\Software\Gone in the registry; the move then takes the handle
// away, and the caller gets the emptied object.
RegistryKey NotOpenKey() {
  RegistryKey key(kContext, "HKCU\\Software\\Gone");
  RegistryKey taken(std::move(key));
  return key;  // moved from: not open
}

// The rows also fix the order of the checks. "HKCU/a/../b" reports traversal although its root is
// unknown as well, so traversal is looked for first. Only a whole ".." component counts, which is
// why "a..b" passes. "HKCU/Software/Test" has no backslash, so the whole text is taken as the root
// name, while "HKCU\\Software/Test" has a valid root and fails for mixing separators. In
// "HKCU\\caf\xC3" the bad byte follows eight good ones, hence offset 8.
TEST_F(RegistryKeys, KeyPathTable) {
  struct {
    std::string path;
    std::string error;  // of opening or creating the key
    bool exists;        // KeyExists afterwards
  } cases[] = {
      {"HKLM", "<no exception>", true},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE", "<no exception>", true},
      {"HKCU\\", "<no exception>", true},
      {"HKCU\\a..b", "<no exception>", true},
      {"HKU", "<no exception>", true},
      {"HKCR\\.txt", "<no exception>", true},
      {"HKEY_CURRENT_CONFIG\\Software", "<no exception>", true},
      {"hklm\\SOFTWARE", "Invalid registry key path: unknown root key", false},
      {"HKCU/Software/Test", "Invalid registry key path: unknown root key", false},
      {"HKCU\\Software/Test", "Invalid registry key path: mixed path separators", false},
      {"HKCU\\a\\..\\b", "Invalid registry key path: path traversal detected", false},
      {"HKCU/a/../b", "Invalid registry key path: path traversal detected", false},
      {"..\\HKCU", "Invalid registry key path: path traversal detected", false},
      {"bad\\..\\x", "Invalid registry key path: path traversal detected", false},
      {"HKCU\\a\tb", "Invalid registry key path: control characters not allowed", false},
      {"HKCU\\a\x7f", "Invalid registry key path: control characters not allowed", false},
      {std::string("HKCU\\a\0b", 8), "Invalid registry key path: control characters not allowed", false},
      {"HKCU\\caf\xC3", "Invalid UTF-8 at byte offset 8: 0xC3", false},
  };
  // The constructor creates a missing key, so CreateKey then meets an existing one and must accept
  // it. For a refused path KeyExists answers false and does not throw.
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf([&] { RegistryKey key(kContext, c.path); }), c.error) << c.path;
    EXPECT_EQ(ErrorOf([&] { CreateKey(kContext, c.path); }), c.error) << c.path;
    EXPECT_EQ(RegistryKey::KeyExists(kContext, c.path), c.exists) << c.path;
  }
  EXPECT_FALSE(RegistryKey::KeyExists(kContext, "HKCU\\Software\\Missing"));
  // OpenKey does not create anything: a missing key is Windows error 2, file not found.
  EXPECT_EQ(ErrorOf([] { OpenKey(kContext, "HKCU\\Software\\Missing", KeyAccess::Read); }),
            "Failed to open registry key: HKCU\\Software\\Missing: Windows error 2");
  // The value 4 contains neither the Read nor the Write bit, so it is refused although it is not
  // zero.
  EXPECT_EQ(ErrorOf([] { OpenKey(kContext, "HKCU\\Software", static_cast<KeyAccess>(4)); }),
            "Invalid KeyAccess: at least Read or Write must be requested");
  // The root lookup comes before the access check.
  EXPECT_EQ(ErrorOf([] { OpenKey(kContext, "nope\\x", static_cast<KeyAccess>(0)); }),
            "Invalid registry key path: unknown root key");
}

TEST_F(RegistryKeys, CreateOpenAndCopy) {
  RegistryKey deep = CreateKey(kContext, "HKCU\\A\\B\\C");
  EXPECT_TRUE(deep.IsOpen());
  for (const char* path : {"HKCU\\A", "HKCU\\A\\B", "HKCU\\A\\B\\C"})
    EXPECT_TRUE(RegistryKey::KeyExists(kContext, path)) << path;
  // A root alone opens the predefined key itself.
  RegistryKey root = CreateKey(kContext, "HKCU");
  root.WriteStringValue("AtRoot", "yes");
  // The long and the short spelling name the same root, so a value written through one is found
  // through the other.
  EXPECT_EQ(RegistryKey(kContext, "HKEY_CURRENT_USER").ReadStringValue("AtRoot"), "yes");

  RegistryKey reader = OpenKey(kContext, "HKCU\\A\\B\\C", KeyAccess::Read);
  // Opening with too little access succeeds; the refusal, Windows error 5 for access denied, comes
  // with the first call that needs the missing right. It works both ways: the write-only key below
  // cannot read.
  EXPECT_EQ(ErrorOf([&] { reader.WriteDWordValue("v", 1); }), "Failed to write registry value: v: Windows error 5");
  RegistryKey writer = OpenKey(kContext, "HKCU\\A\\B\\C", KeyAccess::Write);
  writer.WriteDWordValue("v", 7);
  EXPECT_EQ(ErrorOf([&] { writer.ReadDWordValue("v"); }), "Failed to read registry value: v: Windows error 5");
  // The reader was opened before the value was written and still sees it, so an open key shows
  // current data.
  EXPECT_EQ(reader.ReadDWordValue("v"), 7);

  // Copies open the path again with the same access.
  RegistryKey copy(reader);
  EXPECT_TRUE(copy.IsOpen());
  EXPECT_EQ(copy.ReadDWordValue("v"), 7);
  EXPECT_EQ(ErrorOf([&] { copy.WriteDWordValue("v", 1); }), "Failed to write registry value: v: Windows error 5");
  // Copying a key that is not open gives another one that is not open, without an error. Assigning
  // it also makes a target that was open lose its key.
  RegistryKey notOpen = NotOpenKey();
  EXPECT_FALSE(RegistryKey(notOpen).IsOpen());
  copy = notOpen;
  EXPECT_FALSE(copy.IsOpen());
  copy = deep;
  // Going through a reference makes this a self-assignment. The key has to stay usable afterwards,
  // which would fail if the assignment dropped its own state before reading it.
  auto& self = copy;
  copy = self;
  EXPECT_EQ(copy.ReadDWordValue("v"), 7);
  RegistryKey moved(std::move(copy));
  EXPECT_TRUE(moved.IsOpen());
  EXPECT_FALSE(copy.IsOpen());
}

TEST_F(RegistryKeys, DeleteKey) {
  RegistryKey test(kContext, "HKCU\\Software\\Test");
  // Without subkeys the non-recursive form is enough. Success also closes the object, so the
  // second delete fails on the object's state and not on the missing key.
  test.DeleteKey(false);
  EXPECT_FALSE(test.IsOpen());
  EXPECT_FALSE(RegistryKey::KeyExists(kContext, "HKCU\\Software\\Test"));
  EXPECT_EQ(ErrorOf([&] { test.DeleteKey(false); }), "Invalid registry key");

  struct {
    const char* path;
    const char* error;
  } refused[] = {
      {"HKCU", "Cannot delete predefined registry root"},
      {"HKCU\\Test", "Invalid registry key path"},
      {"HKCU\\Software\\", "Invalid registry key path"},
  };
  // These paths are refused even for a recursive delete: a bare root, a key directly below a root,
  // and a path whose trailing backslash leaves the last component empty. The refusal comes before
  // the handle is given up, so the key stays open, unlike after the failed delete further down.
  for (const auto& c : refused) {
    RegistryKey key(kContext, c.path);
    EXPECT_EQ(ErrorOf([&] { key.DeleteKey(true); }), c.error) << c.path;
    EXPECT_TRUE(key.IsOpen()) << c.path;
  }

  RegistryKey tree = CreateKey(kContext, "HKCU\\Software\\Tree\\Sub\\Leaf");
  RegistryKey top(kContext, "HKCU\\Software\\Tree");
  // A key with subkeys cannot be deleted non-recursively; that is reported as error 5, and the
  // subtree stays whole.
  EXPECT_EQ(ErrorOf([&] { top.DeleteKey(false); }), "Failed to delete registry key: HKCU\\Software\\Tree: Windows error 5");
  // The failed delete already gave up the key's handle: the object is no longer open, so later
  // calls fail cleanly instead of using a closed handle.
  EXPECT_FALSE(top.IsOpen());
  EXPECT_EQ(ErrorOf([&] { top.ReadStringValue("x"); }), "Invalid registry key");
  EXPECT_EQ(ErrorOf([&] { top.WriteStringValue("x", "y"); }), "Invalid registry key");
  // The Try form reports a key that is not open as an empty result where the plain form throws.
  EXPECT_FALSE(top.TryReadStringValue("x"));
  EXPECT_TRUE(RegistryKey::KeyExists(kContext, "HKCU\\Software\\Tree\\Sub\\Leaf"));

  // A new object is needed because the failed delete left top without a handle.
  RegistryKey again(kContext, "HKCU\\Software\\Tree");
  again.DeleteKey(true);
  EXPECT_FALSE(RegistryKey::KeyExists(kContext, "HKCU\\Software\\Tree"));
  // The leaf's parent went with the tree.
  EXPECT_EQ(ErrorOf([&] { tree.DeleteKey(false); }),
            "Failed to open parent registry key for delete: HKCU\\Software\\Tree\\Sub: Windows error 2");
  // This failure happens while opening the parent, before the object's own handle is given up, so
  // tree still counts as open.
  EXPECT_TRUE(tree.IsOpen());
}

TEST_F(RegistryKeys, StringValues) {
  // The variable is set only so that the expanding reads have something to replace.
  setenv("MVK_HOSTKIT_ROOT_DIR", "/windows-root", 1);
  RegistryKey key(kContext, "HKCU\\Software\\Strings");
  key.WriteStringValue("plain", "h\xC3\xA9llo");
  key.WriteStringValue("", "default");
  // The length of 25 units is 22 for the name with its percent signs, 2 for "\\x" and 1 for the
  // terminator.
  SetRaw("HKCU\\Software\\Strings", u"expand", REG_EXPAND_SZ, Bytes16(std::u16string(u"%MVK_HOSTKIT_ROOT_DIR%\\x\0", 25)));
  SetRaw("HKCU\\Software\\Strings", u"embedded", REG_SZ, std::string("a\0\0\0b\0\0\0", 8));
  key.WriteDWordValue("number", 3);

  EXPECT_EQ(key.ReadStringValue("plain"), "h\xC3\xA9llo");
  // Storage is little-endian UTF-16 with a terminator: five characters and one null make 6 units,
  // or 12 bytes. The two UTF-8 bytes of the accented letter become the single unit 0x00E9.
  EXPECT_EQ(RawBytes("HKCU\\Software\\Strings", u"plain"), std::string("h\0\xE9\0l\0l\0o\0\0\0", 12));
  EXPECT_EQ(key.ReadStringValue(""), "default");
  // A read by name stops at the first null, while the value iterator keeps what follows it.
  EXPECT_EQ(key.ReadStringValue("embedded"), "a");
  // The plain reads return the stored text with its percent signs; only the Expanded forms replace
  // the variable, and they leave the backslash as it is.
  EXPECT_EQ(key.ReadStringValue("expand"), "%MVK_HOSTKIT_ROOT_DIR%\\x");
  EXPECT_EQ(key.TryReadStringValue("expand"), "%MVK_HOSTKIT_ROOT_DIR%\\x");
  EXPECT_EQ(key.TryReadExpandedStringValue("expand"), "/windows-root\\x");
  EXPECT_EQ(key.TryReadExpandedStringValue("plain"), "h\xC3\xA9llo");
  EXPECT_EQ(key.ReadExpandedStringValueOr("expand", "fallback"), "/windows-root\\x");
  // The fallback covers a missing value, a value of another type and, further down, a key that is
  // not open.
  EXPECT_EQ(key.ReadExpandedStringValueOr("missing", "fallback"), "fallback");
  EXPECT_EQ(key.ReadExpandedStringValueOr("number", "fallback"), "fallback");
  EXPECT_FALSE(key.TryReadStringValue("missing"));
  EXPECT_FALSE(key.TryReadStringValue("number"));
  EXPECT_EQ(ErrorOf([&] { key.ReadStringValue("missing"); }), "Failed to read registry value: missing: Windows error 2");
  EXPECT_EQ(ErrorOf([&] { key.ReadStringValue("number"); }), "Registry value is not a string type");
  EXPECT_EQ(NotOpenKey().ReadExpandedStringValueOr("expand", "fallback"), "fallback");
  // Text that is not UTF-8 is refused before anything is written, even on a key that is not open.
  EXPECT_EQ(ErrorOf([&] { key.WriteStringValue("bad", "\xFF"); }), "Invalid UTF-8 at byte offset 0: 0xFF");
  EXPECT_EQ(ErrorOf([&] { NotOpenKey().WriteStringValue("bad", "\xFF"); }), "Invalid UTF-8 at byte offset 0: 0xFF");
  EXPECT_FALSE(key.ValueExists("bad"));
  // The Try form still throws when the value name itself is not valid UTF-8. Only the first 22
  // characters, the length of "Invalid UTF-8 sequence", are compared, so the rest of the message
  // is left open.
  EXPECT_EQ(ErrorOf([&] { key.TryReadStringValue("\xFF"); }).substr(0, 22), "Invalid UTF-8 sequence");
}

TEST_F(RegistryKeys, NumberValues) {
  const std::string path = "HKCU\\Software\\Numbers";
  RegistryKey key(kContext, path);
  key.WriteDWordValue("d", -5);
  key.WriteQWordValue("q", 0x123456789ALL);
  // Type and size are varied separately: strings of 6 and 4 bytes, and numbers whose stored size
  // does not match their type.
  SetRaw(path, u"sz2", REG_SZ, std::string("a\0b\0\0\0", 6));
  SetRaw(path, u"sz1", REG_SZ, std::string("a\0\0\0", 4));
  SetRaw(path, u"short", REG_DWORD, std::string("\x01\x02", 2));
  SetRaw(path, u"long", REG_DWORD, std::string("\x01\x02\x03\x04\x05\x06", 6));
  SetRaw(path, u"shortq", REG_QWORD, std::string(7, '\x01'));

  EXPECT_EQ(key.ReadDWordValue("d"), -5);
  // -5 is stored as its 32-bit two's complement, 0xFFFFFFFB, with the lowest byte first.
  EXPECT_EQ(RawBytes(path, u"d"), std::string("\xFB\xFF\xFF\xFF", 4));
  EXPECT_EQ(key.ReadQWordValue("q"), 0x123456789ALL);
  EXPECT_EQ(key.TryReadDWordValue("d"), -5);
  EXPECT_EQ(key.TryReadQWordValue("q"), 0x123456789ALL);
  // A DWORD read of data longer than 4 bytes fails with Windows error 234, more data available,
  // before the type is looked at: sz2 with 6 bytes, q with 8 and shortq with 7. The 4-byte sz1
  // fits and is refused for its type instead. The REG_DWORD of 6 bytes is the exception and gets
  // the size message. In the QWORD column each value here fits into 8 bytes, so a wrong type shows
  // up as a type error.
  struct {
    const char* name;
    std::string dwordError;
    std::string qwordError;
  } cases[] = {
      {"missing", "Failed to read registry value: missing: Windows error 2",
       "Failed to read registry value: missing: Windows error 2"},
      {"sz2", "Failed to read registry value: sz2: Windows error 234", "Registry value is not a QWORD type"},
      {"sz1", "Registry value is not a DWORD type", "Registry value is not a QWORD type"},
      {"q", "Failed to read registry value: q: Windows error 234", "<no exception>"},
      {"d", "<no exception>", "Registry value is not a QWORD type"},
      // A REG_DWORD or REG_QWORD of another size is refused, never half read.
      {"short", "Invalid DWORD registry value size", "Registry value is not a QWORD type"},
      {"long", "Invalid DWORD registry value size", "Registry value is not a QWORD type"},
      {"shortq", "Failed to read registry value: shortq: Windows error 234", "Invalid QWORD registry value size"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf([&] { key.ReadDWordValue(c.name); }), c.dwordError) << c.name;
    EXPECT_EQ(ErrorOf([&] { key.ReadQWordValue(c.name); }), c.qwordError) << c.name;
    // The Try form must return a value exactly when the throwing form does not throw.
    EXPECT_EQ(key.TryReadDWordValue(c.name).has_value(), c.dwordError == "<no exception>") << c.name;
    EXPECT_EQ(key.TryReadQWordValue(c.name).has_value(), c.qwordError == "<no exception>") << c.name;
  }
}

TEST_F(RegistryKeys, BinaryAndMultiStringValues) {
  const std::string path = "HKCU\\Software\\Bytes";
  RegistryKey key(kContext, path);
  // Zero bytes at both ends show that binary data is not cut at a null.
  const std::vector<uint8_t> bytes = {0, 1, 2, 0xFF, 0};
  key.WriteBinaryValue("bin", bytes);
  // A value of zero length still exists, which is different from a missing one.
  key.WriteBinaryValue("empty", {});
  EXPECT_EQ(key.ReadBinaryValue("bin"), bytes);
  EXPECT_TRUE(key.ReadBinaryValue("empty").empty());
  EXPECT_TRUE(key.ValueExists("empty"));

  // An empty string inside the list is written as it is, giving the units a, 0, 0, b, 0, 0. Two
  // nulls in a row also mark the end of a list, so reading stops there and returns only "a".
  key.WriteMultiStringValue("list", {"a", "", "b"});
  EXPECT_EQ(RawBytes(path, u"list"), Bytes16(std::u16string(u"a\0\0b\0\0", 6)));
  EXPECT_EQ(key.ReadMultiStringValue("list"), std::vector<std::string>{"a"});
  key.WriteMultiStringValue("two", {"x", "caf\xC3\xA9"});
  EXPECT_EQ(key.ReadMultiStringValue("two"), (std::vector<std::string>{"x", "caf\xC3\xA9"}));
  // An empty list is stored as a single null unit, two bytes.
  key.WriteMultiStringValue("none", {});
  EXPECT_EQ(RawBytes(path, u"none"), std::string("\0\0", 2));
  EXPECT_TRUE(key.ReadMultiStringValue("none").empty());
  // The list ends right after b, without any terminator, and b is still returned.
  SetRaw(path, u"open", REG_MULTI_SZ, std::string("a\0\0\0b\0", 6));
  EXPECT_EQ(key.ReadMultiStringValue("open"), (std::vector<std::string>{"a", "b"}));
  // The offset counts within the failing string, not from the start of the list.
  EXPECT_EQ(ErrorOf([&] { key.WriteMultiStringValue("bad", {"ok", "\xC3"}); }), "Invalid UTF-8 at byte offset 0: 0xC3");

  EXPECT_EQ(ErrorOf([&] { key.ReadBinaryValue("list"); }), "Registry value is not a binary type");
  EXPECT_EQ(ErrorOf([&] { key.ReadMultiStringValue("bin"); }), "Registry value is not a multi-string type");
  EXPECT_EQ(ErrorOf([&] { key.ReadBinaryValue("missing"); }), "Failed to read registry value: missing: Windows error 2");
  EXPECT_EQ(ErrorOf([&] { key.ReadMultiStringValue("missing"); }),
            "Failed to read registry value: missing: Windows error 2");

  key.DeleteValue("bin");
  EXPECT_FALSE(key.ValueExists("bin"));
  EXPECT_EQ(ErrorOf([&] { key.DeleteValue("bin"); }), "Failed to delete registry value: bin: Windows error 2");
}

TEST_F(RegistryKeys, KeysThatAreNotOpen) {
  // Questions and Try reads answer false or empty on such a key. The calls in the list below,
  // reads, writes and deletes alike, all throw the same message.
  RegistryKey key = NotOpenKey();
  EXPECT_FALSE(key.IsOpen());
  EXPECT_FALSE(key.ValueExists("v"));
  EXPECT_FALSE(key.TryReadStringValue("v"));
  EXPECT_FALSE(key.TryReadExpandedStringValue("v"));
  EXPECT_FALSE(key.TryReadDWordValue("v"));
  EXPECT_FALSE(key.TryReadQWordValue("v"));
  for (auto& call : std::vector<std::function<void()>>{
           [&] { key.ReadStringValue("v"); }, [&] { key.ReadDWordValue("v"); }, [&] { key.ReadQWordValue("v"); },
           [&] { key.ReadBinaryValue("v"); }, [&] { key.ReadMultiStringValue("v"); },
           [&] { key.WriteStringValue("v", "x"); }, [&] { key.WriteDWordValue("v", 1); },
           [&] { key.WriteQWordValue("v", 1); }, [&] { key.WriteBinaryValue("v", {}); },
           [&] { key.WriteMultiStringValue("v", {}); }, [&] { key.DeleteValue("v"); }, [&] { key.DeleteKey(true); }})
    EXPECT_EQ(ErrorOf(call), "Invalid registry key");

  mvk::registry::RegistryData data;
  struct Adapter : mvk::registry::ISerializationAdapter {
  } adapter;
  EXPECT_EQ(ErrorOf([&] { mvk::registry::LoadRegistryData("x", adapter); }), "Not implemented");
  EXPECT_EQ(ErrorOf([&] { mvk::registry::SaveRegistryData(data, "x", adapter); }), "Not implemented");
}

TEST_F(RegistryKeys, ProcessThatMayNotWriteStillReadsTheMachineKeys) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another account";
  // The parent writes the key before the fork, while it still has the right to do so.
  RegistryKey(kContext, "HKLM\\SOFTWARE\\Morvik-Test").WriteStringValue("v", "seen");
  const pid_t pid = fork();
  // The child leaves through _exit on each path, so it does not return into the test runner or run
  // the fixture's clean-up, which belongs to the parent. The exit code tells which step failed: 10
  // for changing the account, 1 for the key not being found, 2 for a wrong value, 3 for a wrong
  // error.
  if (pid == 0) {
    // The group has to change first, since a process that has given up root may no longer change
    // it. Setting the real, effective and saved ids together leaves no way back.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(10);
    if (!RegistryKey::KeyExists(kContext, "HKLM\\SOFTWARE\\Morvik-Test")) _exit(1);
    if (OpenKey(kContext, "HKLM\\SOFTWARE\\Morvik-Test", KeyAccess::Read).ReadStringValue("v") != "seen") _exit(2);
    // The constructor asks for more than read access, so it fails with error 5 where OpenKey with
    // Read has just succeeded.
    const std::string error = ErrorOf([] { RegistryKey key(kContext, "HKLM\\SOFTWARE\\Morvik-Test"); });
    _exit(error == "Failed to open or create registry key: HKLM\\SOFTWARE\\Morvik-Test: Windows error 5" ? 0 : 3);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal has no exit code, so a normal exit is checked before the code is
  // read.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
