#include <gtest/gtest.h>
#include <mvktest/child.h>
#include <win32/errors.h>
#include <win32/state.h>
#include <win32/winreg.h>

#include <grp.h>
#include <pwd.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

// The environment variable has to be set before a test's first registry call, which is why SetUp
// does it. Removing the folder afterwards drops the machine hive together with its seeded values.
class Winreg : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/mvk-registry-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Another account must be able to reach the machine hive (see ReadOnlyProcessStillReads).
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    setenv("MVK_PLATFORM_ROOT", root_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string root_;
};

// Turns each byte into one unit, which is a correct conversion for ASCII only. Text with accents
// is written as u"" literals in these tests instead.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Copies the bytes instead of casting the pointer, because a BYTE buffer need not be aligned for
// char16_t. The terminator stays in the result if the value has one, so callers compare with
// strings of an explicit length.
std::u16string Units(const void* data, DWORD bytes) {
  std::u16string s(bytes / 2, u'\0');
  std::memcpy(s.data(), data, s.size() * 2);
  return s;
}

// Stores exactly the bytes given and adds no terminator, so a test can make string values that
// lack one or have an unusual length.
LONG SetBytes(HKEY key, const char16_t* name, DWORD type, const std::string& bytes) {
  return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                        static_cast<DWORD>(bytes.size()));
}

// The size counts the terminator, in bytes: "abcdef" is stored as (6 + 1) * 2 = 14 bytes.
LONG SetText(HKEY key, const char16_t* name, const std::u16string& text, DWORD type = REG_SZ) {
  return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * 2));
}

// The text of a string value through RegGetValueW, or the status as text when the read fails.
std::u16string GetText(HKEY root, const char16_t* subkey, const char16_t* name, DWORD flags = RRF_RT_REG_SZ) {
  // The size goes in as bytes, 1024 here, not as units. A longer value would come back as the text
  // "status 234" (ERROR_MORE_DATA) and so show up in the failed comparison.
  char16_t buf[512];
  DWORD size = sizeof buf;
  const LONG status = RegGetValueW(root, subkey, name, flags, nullptr, buf, &size);
  if (status != ERROR_SUCCESS) return u"status " + Wide(std::to_string(status));
  return std::u16string(buf);
}

DWORD GetDword(HKEY root, const char16_t* subkey, const char16_t* name) {
  // Starts from a value no test expects, so a failed read cannot pass for the 0 that the minor
  // version check looks for.
  DWORD value = 0xFFFFFFFF, size = sizeof value;
  EXPECT_EQ(RegGetValueW(root, subkey, name, RRF_RT_REG_DWORD, nullptr, &value, &size), ERROR_SUCCESS);
  return value;
}

// Makes all missing keys along the path and simply opens the key if it exists. The caller closes
// the handle. A failure is recorded and gives nullptr, but does not stop the test.
HKEY Create(HKEY root, const char16_t* path, REGSAM sam = KEY_ALL_ACCESS, DWORD options = 0) {
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExW(root, path, 0, nullptr, options, sam, nullptr, &key, nullptr), ERROR_SUCCESS);
  return key;
}

// Runs body in a child process and returns its exit status (0 when everything held).
template <class F>
int InChild(F body) {
  // The child inherits the environment and the open handles. It leaves through _exit, so it never
  // returns into gtest, runs no TearDown that would delete the shared folder, and does not flush
  // the parent's buffered output a second time.
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  // Only the low eight bits of the body's result arrive here, so bodies return small numbers. A
  // child that died from a signal counts as 128, which no test takes for success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST_F(Winreg, SeedsTheMachineFacts) {
  const char16_t* version = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, version, u"CurrentMajorVersionNumber"), 10u);
  EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, version, u"CurrentMinorVersionNumber"), 0u);
  EXPECT_EQ(GetText(HKEY_LOCAL_MACHINE, version, u"CurrentBuildNumber"), u"19045");

  std::string id;
  std::ifstream("/etc/machine-id") >> id;
  if (id.size() == 32) {
    const std::string guid =
        id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) + "-" + id.substr(20);
    EXPECT_EQ(GetText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Cryptography", u"MachineGuid"), Wide(guid));
  }

  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("model name", 0) != 0) continue;
    const std::string model = line.substr(line.find(':') + 2);
    EXPECT_EQ(GetText(HKEY_LOCAL_MACHINE, u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
                      u"ProcessorNameString"),
              Wide(model));
    break;
  }

  const std::u16string zone =
      GetText(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation", u"TimeZoneKeyName");
  ASSERT_FALSE(zone.empty());
  const std::u16string display = GetText(
      HKEY_LOCAL_MACHINE, (u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones\\" + zone).c_str(), u"Display");
  // "(UTC+hh:mm) Zone"
  ASSERT_EQ(display.size(), 12 + zone.size()) << std::string(display.begin(), display.end());
  EXPECT_EQ(display.substr(0, 4), u"(UTC");
  EXPECT_TRUE(display[4] == u'+' || display[4] == u'-');
  EXPECT_EQ(display.substr(7, 1), u":");
  EXPECT_EQ(display.substr(10), u") " + zone);

  // The account profiles come from the passwd database.
  const passwd* self = getpwuid(geteuid());
  ASSERT_NE(self, nullptr);
  const std::u16string profile = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" +
                                 Wide(win32::user_sid_string(geteuid()));
  EXPECT_EQ(GetText(HKEY_LOCAL_MACHINE, profile.c_str(), u"ProfileImagePath", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ),
            Wide(self->pw_dir));

  // The derived roots show their machine keys.
  HKEY key = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\.mvk");
  EXPECT_EQ(SetText(key, u"", u"mvkfile"), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(GetText(HKEY_CLASSES_ROOT, u".mvk", u""), u"mvkfile");
  key = Create(HKEY_CURRENT_CONFIG, u"Software");
  RegCloseKey(key);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current\\Software", 0,
                          KEY_READ, &key),
            ERROR_SUCCESS);
  RegCloseKey(key);

  // Other accounts read the published copy of the machine hive, never the hive itself.
  struct stat st;
  ASSERT_EQ(stat((root_ + "/registry/machine.hive").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((root_ + "/registry/machine.hive.readable").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(Winreg, SeededValuesAreOrdinaryValues) {
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, KEY_ALL_ACCESS,
                          &key),
            ERROR_SUCCESS);
  const DWORD eleven = 11;
  EXPECT_EQ(RegSetValueExW(key, u"CurrentMajorVersionNumber", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&eleven), 4),
            ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(key, u"CurrentBuildNumber"), ERROR_SUCCESS);
  RegCloseKey(key);
  // A later process of the same machine sees the change; nothing re-seeds over it.
  EXPECT_EQ(InChild([] {
              DWORD value = 0, size = 4;
              const char16_t* path = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
              if (RegGetValueW(HKEY_LOCAL_MACHINE, path, u"CurrentMajorVersionNumber", RRF_RT_REG_DWORD, nullptr,
                               &value, &size) != ERROR_SUCCESS || value != 11)
                return 1;
              // A null buffer with size 0 asks for the size alone, so just the status matters.
              // Exit code 1 means the changed version was not seen, 2 that the deleted build
              // number came back.
              size = 0;
              return RegGetValueW(HKEY_LOCAL_MACHINE, path, u"CurrentBuildNumber", RRF_RT_ANY, nullptr, nullptr,
                                  &size) == ERROR_FILE_NOT_FOUND ? 0 : 2;
            }),
            0);
}

// The values that mirror the machine are taken anew by every process that opens the hive (the
// time zone honours TZ), except where the system wrote a value of its own.
TEST_F(Winreg, MirroredValuesFollowTheMachine) {
  const char16_t* info = u"SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation";
  // Reads the zone in a child that has its own TZ, leaving this process's environment alone. An
  // exit status cannot carry text, so the child writes "name|display" to a file in the test folder
  // and the parent reads that line.
  auto zoneIn = [&](const char* tz) {
    std::u16string seen;
    const std::string file = root_ + "/zone.txt";
    EXPECT_EQ(InChild([&] {
                if (tz) ::setenv("TZ", tz, 1); else ::unsetenv("TZ");
                const std::u16string zone = GetText(HKEY_LOCAL_MACHINE, info, u"TimeZoneKeyName");
                const std::u16string display = GetText(
                    HKEY_LOCAL_MACHINE, (u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones\\" + zone).c_str(),
                    u"Display");
                std::ofstream(file) << std::string(zone.begin(), zone.end()) << "|"
                                    << std::string(display.begin(), display.end());
                return 0;
              }),
              0);
    std::ifstream in(file);
    std::string text;
    std::getline(in, text);
    return text;
  };
  // The named zones need the system's zone database. The two forms further down do without it and
  // are checked everywhere.
  const bool haveZones = std::filesystem::exists("/usr/share/zoneinfo/Asia/Tokyo");
  if (haveZones) {
    EXPECT_EQ(zoneIn("Asia/Tokyo"), "Asia/Tokyo|(UTC+09:00) Asia/Tokyo");
    // The leading colon is dropped from the name. The offset is that of standard time, so the
    // result is the same in summer, when the city is at -04:00.
    EXPECT_EQ(zoneIn(":America/New_York"), "America/New_York|(UTC-05:00) America/New_York");
  }
  // The sign of a POSIX TZ string counts westwards, so -03:30 lies east of Greenwich and is shown
  // as +03:30. With no zone file behind it, the whole string serves as the name.
  EXPECT_EQ(zoneIn("ABC-03:30"), "ABC-03:30|(UTC+03:30) ABC-03:30");
  EXPECT_EQ(zoneIn(""), "UTC|(UTC+00:00) UTC");

  // A zone the system set itself stays, whatever TZ says.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, info, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  ASSERT_EQ(SetText(key, u"TimeZoneKeyName", u"Chosen/Zone"), ERROR_SUCCESS);
  RegCloseKey(key);
  // "Chosen/Zone" has 11 characters, and the bar makes 12. What is displayed for this made-up zone
  // is left open.
  EXPECT_EQ(zoneIn("ABC-03:30").substr(0, 12), "Chosen/Zone|");
}

// A process takes the facts when it first reaches their keys, however it gets there: here through
// a handle to a key above them and an enumeration.
TEST_F(Winreg, MirroredValuesAreTakenWhereverTheirKeysAreReached) {
  // Has one process create and seed the hive, so that the next child meets existing state and the
  // zone it looks for can only come from its own TZ.
  ASSERT_EQ(InChild([] { return GetText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Cryptography", u"MachineGuid").empty(); }), 0);
  EXPECT_EQ(InChild([] {
              ::setenv("TZ", "XYZ-02", 1);
              HKEY version = nullptr, zones = nullptr;
              if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, KEY_READ,
                                &version) != ERROR_SUCCESS)
                return 1;
              if (RegOpenKeyExW(version, u"Time Zones", 0, KEY_READ, &zones) != ERROR_SUCCESS) return 2;
              char16_t name[64];
              // Starts as the failure code 3 and turns to 0 when the child's zone is listed. Codes
              // 1 and 2 tell which of the two opens failed.
              int seen = 3;
              // The length is the buffer's capacity on the way in and the name's length on the way
              // out. Without the reset to 64 on every round, a name longer than the one before
              // would fail with ERROR_MORE_DATA and end the loop early.
              for (DWORD i = 0, len = 64; RegEnumKeyExW(zones, i, name, &len, nullptr, nullptr, nullptr, nullptr) ==
                                          ERROR_SUCCESS;
                   ++i, len = 64)
                if (std::u16string(name, len) == u"XYZ-02") seen = 0;
              RegCloseKey(zones);
              RegCloseKey(version);
              return seen;
            }),
            0);
}

TEST_F(Winreg, NamesIgnoreCaseAndKeepIt) {
  HKEY key = Create(HKEY_CURRENT_USER, u"Software\\MixedCase\\\u00C4rger\u03A3");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(SetText(key, u"Value\u00C9", u"first"), ERROR_SUCCESS);
  // The same name in another case, accented letter included, so this overwrites the first value
  // and adds none. The spelling of the first write is the one that stays.
  EXPECT_EQ(SetText(key, u"VALUE\u00E9", u"second"), ERROR_SUCCESS);
  RegCloseKey(key);

  HKEY again = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\mixedcase\\\u00E4RGER\u03C3", 0, KEY_READ, &again),
            ERROR_SUCCESS);
  // A null subkey reads from the key behind the handle itself.
  EXPECT_EQ(GetText(again, nullptr, u"value\u00E9"), u"second");
  char16_t name[64];
  DWORD len = 64;
  ASSERT_EQ(RegEnumValueW(again, 0, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name, len), u"Value\u00C9");
  len = 64;
  // Having nothing at index 1 proves that the two writes left a single value.
  EXPECT_EQ(RegEnumValueW(again, 1, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  RegCloseKey(again);

  HKEY parent = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"software\\MIXEDCASE", 0, KEY_READ, &parent), ERROR_SUCCESS);
  len = 64;
  ASSERT_EQ(RegEnumKeyExW(parent, 0, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name, len), u"\u00C4rger\u03A3");
  RegCloseKey(parent);

  // HKEY_CURRENT_USER is the caller's hive below HKEY_USERS.
  const std::u16string sid = Wide(win32::user_sid_string(geteuid()));
  EXPECT_EQ(GetText(HKEY_USERS, (sid + u"\\Software\\MixedCase\\\u00C4rger\u03A3").c_str(), u"Value\u00C9"),
            u"second");
  len = 64;
  ASSERT_EQ(RegEnumKeyExW(HKEY_USERS, 0, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name, len), sid);
}

// Subkeys come back sorted by name, values in the order they were first set. The names are chosen
// so that the two orders differ from each other: Alpha is made second but listed first, while z
// stays ahead of a.
TEST_F(Winreg, EnumerationOrderAndKeyInfo) {
  HKEY key = Create(HKEY_CURRENT_USER, u"Software\\Order");
  for (const char16_t* sub : {u"beta", u"Alpha", u"gamma123"}) RegCloseKey(Create(key, sub));
  for (const char16_t* value : {u"z", u"a", u"middle"}) SetText(key, value, u"0123456789");

  std::vector<std::u16string> keys, values;
  char16_t name[64];
  DWORD len = 64;
  for (DWORD i = 0; RegEnumKeyExW(key, i, name, &len, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS; ++i, len = 64)
    keys.emplace_back(name, len);
  len = 64;
  for (DWORD i = 0; RegEnumValueW(key, i, name, &len, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS; ++i, len = 64)
    values.emplace_back(name, len);
  EXPECT_EQ(keys, (std::vector<std::u16string>{u"Alpha", u"beta", u"gamma123"}));
  EXPECT_EQ(values, (std::vector<std::u16string>{u"z", u"a", u"middle"}));

  DWORD subkeys = 0, maxSub = 0, count = 0, maxName = 0, maxData = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, &maxSub, nullptr, &count, &maxName, &maxData,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 3u);
  // Name lengths are in characters without the terminator: 8 for gamma123, 6 for middle. The data
  // length is in bytes with it: ten digits and the terminator make 11 * 2 = 22.
  EXPECT_EQ(maxSub, 8u);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(maxName, 6u);
  EXPECT_EQ(maxData, 22u);

  // A name buffer without room for the terminator.
  len = 8;
  // Index 2 is gamma123, whose eight characters need nine units.
  EXPECT_EQ(RegEnumKeyExW(key, 2, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  RegCloseKey(key);
}

// A key holding more than the process keeps of a listing (16 MiB) is listed row by row: in order,
// from any index, and anew after a change.
TEST_F(Winreg, ListingOfAKeyTooLargeToKeep) {
  HKEY key = Create(HKEY_CURRENT_USER, u"Software\\Large");
  constexpr int kValues = 20;
  auto dataOf = [](int i) { return std::string(1 << 20, static_cast<char>('a' + i)); };
  // Names in the reverse of their order of creation, which is the order of the listing.
  auto nameOf = [](int i) { return u"v" + Wide(std::to_string(kValues - i)); };
  for (int i = 0; i < kValues; ++i) ASSERT_EQ(SetBytes(key, nameOf(i).c_str(), REG_BINARY, dataOf(i)), ERROR_SUCCESS);
  std::string data(1 << 20, '\0');
  auto at = [&](DWORD index, std::u16string* name) {
    char16_t buf[16];
    DWORD len = 16, size = static_cast<DWORD>(data.size()), type = 0;
    const LONG status =
        RegEnumValueW(key, index, buf, &len, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
    if (status == ERROR_SUCCESS) *name = std::u16string(buf, len);
    return status == ERROR_SUCCESS && (type != REG_BINARY || size != data.size()) ? -1 : status;
  };
  std::u16string name;
  for (int i = 0; i < kValues; ++i) {
    ASSERT_EQ(at(static_cast<DWORD>(i), &name), ERROR_SUCCESS) << i;
    EXPECT_EQ(name, nameOf(i));
    EXPECT_EQ(data, dataOf(i)) << i;
  }
  EXPECT_EQ(at(kValues, &name), ERROR_NO_MORE_ITEMS);
  // Out of order, then on from there.
  for (const int i : {7, 3, 4, 5, 19, 0}) {
    ASSERT_EQ(at(static_cast<DWORD>(i), &name), ERROR_SUCCESS) << i;
    EXPECT_EQ(name, nameOf(i));
    EXPECT_EQ(data, dataOf(i)) << i;
  }
  // A value removed during a walk: the next index counts without it.
  ASSERT_EQ(at(1, &name), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValueW(key, nameOf(2).c_str()), ERROR_SUCCESS);
  ASSERT_EQ(at(2, &name), ERROR_SUCCESS);
  EXPECT_EQ(name, nameOf(3));
  EXPECT_EQ(data, dataOf(3));
  EXPECT_EQ(at(kValues - 1, &name), ERROR_NO_MORE_ITEMS);
  RegCloseKey(key);
}

TEST_F(Winreg, HandlesKeepTheirAccessAndAreNeverReused) {
  HKEY writable = Create(HKEY_CURRENT_USER, u"Software\\Handles");
  HKEY reader = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Handles", 0, KEY_READ, &reader), ERROR_SUCCESS);
  // Rights belong to the handle and are fixed when it is opened. The same caller can write through
  // another handle, but not through one opened with KEY_READ.
  EXPECT_EQ(SetText(reader, u"x", u"y"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueW(reader, u"x"), ERROR_ACCESS_DENIED);
  HKEY child = nullptr;
  EXPECT_EQ(RegCreateKeyExW(reader, u"child", 0, nullptr, 0, KEY_READ, nullptr, &child, nullptr), ERROR_ACCESS_DENIED);
  EXPECT_EQ(child, nullptr);
  HKEY setter = nullptr;
  // Setting does not include querying: this handle stores the value but may not read it, while the
  // KEY_READ handle can.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Handles", 0, KEY_SET_VALUE, &setter), ERROR_SUCCESS);
  EXPECT_EQ(SetText(setter, u"x", u"y"), ERROR_SUCCESS);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(setter, u"x", nullptr, nullptr, nullptr, &size), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegQueryValueExW(reader, u"x", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);

  // Collects every handle value given out so far. If a closed handle's number were used again,
  // code that still held the old one would silently reach another key instead of getting
  // ERROR_INVALID_HANDLE.
  std::set<HKEY> seen = {writable, reader, setter};
  ASSERT_EQ(RegCloseKey(reader), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(reader), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegQueryValueExW(reader, u"x", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
  for (int i = 0; i < 50; ++i) {
    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Handles", 0, KEY_READ, &h), ERROR_SUCCESS);
    // insert reports false if the value is in the set already, so each of the 50 opens is compared
    // with all earlier handles.
    EXPECT_TRUE(seen.insert(h).second) << "handle value reused";
    RegCloseKey(h);
  }
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x12345))), ERROR_INVALID_HANDLE);
  // Closing a predefined root reports success, unlike closing a number that was never handed out.
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  RegCloseKey(setter);
  RegCloseKey(writable);
}

TEST_F(Winreg, DeletedKeyHandlesFailWith1018) {
  HKEY parent = Create(HKEY_CURRENT_USER, u"Software\\Doomed");
  HKEY doomed = Create(parent, u"Key");
  ASSERT_EQ(SetText(doomed, u"v", u"x"), ERROR_SUCCESS);
  // The open handle does not prevent the deletion, and the name matches in another case. From here
  // on the handle refers to a key that is gone.
  ASSERT_EQ(RegDeleteKeyExW(parent, u"key", KEY_WOW64_64KEY, 0), ERROR_SUCCESS);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(doomed, u"v", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  EXPECT_EQ(SetText(doomed, u"v", u"x"), ERROR_KEY_DELETED);
  HKEY child = nullptr;
  EXPECT_EQ(RegCreateKeyExW(doomed, u"c", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr), ERROR_KEY_DELETED);
  char16_t name[8];
  DWORD len = 8;
  EXPECT_EQ(RegEnumValueW(doomed, 0, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
  // A handle to a deleted key still has to be closed, and closing it succeeds though the reads and
  // writes through it fail.
  EXPECT_EQ(RegCloseKey(doomed), ERROR_SUCCESS);
  // A new key of the same name is another key.
  HKEY reborn = Create(parent, u"Key");
  // Not found, rather than deleted: the new key works but has taken over nothing from the old one.
  EXPECT_EQ(RegQueryValueExW(reborn, u"v", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  RegCloseKey(reborn);
  RegCloseKey(parent);
}

TEST_F(Winreg, StatusCodes) {
  // Also creates Codes on the way. The subkey is what makes the "delete with subkeys" case fail,
  // and it is the existing name used by several of the path cases.
  HKEY key = Create(HKEY_CURRENT_USER, u"Software\\Codes\\Sub");
  RegCloseKey(key);
  key = Create(HKEY_CURRENT_USER, u"Software\\Codes");
  HKEY out = nullptr;
  DWORD size = 0;
  // The calls run while this table is built, from top to bottom, and only the statuses are
  // compared later. Every one is expected to fail, so out receives no handle that needs closing
  // and the later cases find the keys unchanged.
  struct {
    const char* what;
    LONG got;
    LONG want;
  } cases[] = {
      {"open missing", RegOpenKeyExW(key, u"Missing", 0, KEY_READ, &out), ERROR_FILE_NOT_FOUND},
      {"empty component", RegOpenKeyExW(key, u"Sub\\\\x", 0, KEY_READ, &out), ERROR_BAD_PATHNAME},
      {"leading separator", RegOpenKeyExW(key, u"\\Sub", 0, KEY_READ, &out), ERROR_BAD_PATHNAME},
      {"both views", RegOpenKeyExW(key, u"Sub", 0, KEY_READ | KEY_WOW64_32KEY | KEY_WOW64_64KEY, &out),
       ERROR_INVALID_PARAMETER},
      {"unknown root", RegOpenKeyExW(MVK_PREDEFINED_HKEY(0x80000004), u"x", 0, KEY_READ, &out), ERROR_INVALID_HANDLE},
      {"missing value", RegQueryValueExW(key, u"none", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND},
      {"delete missing value", RegDeleteValueW(key, u"none"), ERROR_FILE_NOT_FOUND},
      {"delete with subkeys", RegDeleteKeyExW(HKEY_CURRENT_USER, u"Software\\Codes", 0, 0), ERROR_ACCESS_DENIED},
      {"delete missing key", RegDeleteKeyExW(key, u"Missing", 0, 0), ERROR_FILE_NOT_FOUND},
      {"delete missing tree", RegDeleteTreeW(key, u"Missing"), ERROR_FILE_NOT_FOUND},
      {"delete a root", RegDeleteKeyExW(HKEY_LOCAL_MACHINE, u"", 0, 0), ERROR_ACCESS_DENIED},
      {"delete a hive", RegDeleteTreeW(HKEY_USERS, u"S-1-5-18"), ERROR_ACCESS_DENIED},
      {"no such hive", RegOpenKeyExW(HKEY_USERS, u"S-1-22-1-99999", 0, KEY_READ, &out), ERROR_FILE_NOT_FOUND},
      {"no hive from a name", RegOpenKeyExW(HKEY_USERS, u"..", 0, KEY_READ, &out), ERROR_FILE_NOT_FOUND},
      {"new hive", RegCreateKeyExW(HKEY_USERS, u"S-1-22-1-99999\\x", 0, nullptr, 0, KEY_READ, nullptr, &out, nullptr),
       ERROR_ACCESS_DENIED},
      {"bad options", RegCreateKeyExW(key, u"x", 0, nullptr, 4, KEY_READ, nullptr, &out, nullptr),
       ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  char16_t name[16];
  DWORD len = 16;
  // Sub is the only subkey, so index 1 is past the end. This also shows that the refused "bad
  // options" call did not leave its key x behind.
  EXPECT_EQ(RegEnumKeyExW(key, 1, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

  // Volatile keys take only volatile children.
  HKEY transient = Create(key, u"Transient", KEY_ALL_ACCESS, REG_OPTION_VOLATILE);
  EXPECT_EQ(RegCreateKeyExW(transient, u"Stable", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &out, nullptr),
            ERROR_CHILD_MUST_BE_VOLATILE);
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExW(transient, u"AlsoTransient", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr,
                            &out, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  RegCloseKey(out);
  // The options are 0 here, yet nothing is refused: the key exists under this name in another
  // case, and the rule about volatile children applies only when one is created.
  ASSERT_EQ(RegCreateKeyExW(transient, u"alsotransient", 0, nullptr, 0, KEY_READ, nullptr, &out, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  RegCloseKey(out);
  RegCloseKey(transient);
  RegCloseKey(key);
}

TEST_F(Winreg, VolatileKeysEndWithTheBoot) {
  HKEY transient = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Transient", KEY_ALL_ACCESS, REG_OPTION_VOLATILE);
  RegCloseKey(Create(transient, u"Child", KEY_ALL_ACCESS, REG_OPTION_VOLATILE));
  RegCloseKey(transient);
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Stable"));
  // Make the hive look as if it was last used before a restart.
  sqlite3* db = nullptr;
  // The hive is an SQLite file whose meta table records the boot it belongs to. Changing that row
  // stands in for a restart. The registry handles are closed by now, and the connection is closed
  // before the child looks.
  ASSERT_EQ(sqlite3_open((root_ + "/registry/machine.hive").c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "UPDATE meta SET v = 'an earlier boot' WHERE k = 'boot'", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  // Exit code 1 means the volatile key outlived the boot, 2 that the stable key was lost along
  // with it.
  EXPECT_EQ(InChild([] {
              HKEY key = nullptr;
              if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Transient", 0, KEY_READ, &key) != ERROR_FILE_NOT_FOUND)
                return 1;
              if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Stable", 0, KEY_READ, &key) != ERROR_SUCCESS) return 2;
              return 0;
            }),
            0);
}

TEST_F(Winreg, QueriesReportTheNeededSize) {
  HKEY key = Create(HKEY_CURRENT_USER, u"Software\\Sizes");
  ASSERT_EQ(SetText(key, u"s", u"abcdef"), ERROR_SUCCESS);
  BYTE buf[64];
  // Four bytes are too few for the 14 stored. The call fails but still reports the type and the
  // full size, so a caller can allocate and try again.
  DWORD size = 4, type = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"s", nullptr, &type, buf, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 14u);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  size = 0;
  // Without a data pointer the same question is no error: the call succeeds and returns only the
  // size.
  EXPECT_EQ(RegQueryValueExW(key, u"s", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 14u);
  size = 4;
  EXPECT_EQ(RegGetValueW(key, nullptr, u"s", RRF_RT_REG_SZ, nullptr, buf, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 14u);
  // The narrow form needs 7 bytes, six letters and the terminator, so 6 is just too small. The
  // buffer is filled with x beforehand so that the zeros required by RRF_ZEROONFAILURE can be told
  // from bytes that were never touched.
  size = 6;
  char narrow[8] = "xxxxxxx";
  EXPECT_EQ(RegGetValueA(key, nullptr, "s", RRF_RT_REG_SZ | RRF_ZEROONFAILURE, nullptr, narrow, &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(std::string(narrow, 6), std::string(6, '\0'));
  size = sizeof buf;
  EXPECT_EQ(RegQueryValueExW(key, u"s", nullptr, nullptr, buf, &size), ERROR_SUCCESS);
  // The length of 7 takes in the terminator, which is part of the stored value.
  EXPECT_EQ(Units(buf, size), std::u16string(u"abcdef", 7));
  RegCloseKey(key);
}

TEST_F(Winreg, GetValueTypeRestrictions) {
  HKEY key = Create(HKEY_CURRENT_USER, u"Software\\Types");
  setenv("MVK_REG_TEST", "expanded", 1);
  SetText(key, u"sz", u"plain");
  SetText(key, u"expand", u"[%MVK_REG_TEST%]", REG_EXPAND_SZ);
  // Four bytes are the UTF-16 units a and b with no terminator. RegGetValueW has to add one, so
  // the caller gets 6 bytes.
  SetBytes(key, u"unterminated", REG_SZ, std::string("a\0b", 4));
  SetBytes(key, u"dword", REG_DWORD, std::string("\x01\x02\x03\x04", 4));
  SetBytes(key, u"qword", REG_QWORD, std::string(8, '\x07'));
  SetBytes(key, u"bin4", REG_BINARY, std::string("\x01\x00\x00\x00", 4));
  SetBytes(key, u"bin3", REG_BINARY, std::string("\x01\x00\x00", 3));
  // Six bytes hold a, a terminator and b. Both the terminator of b and the one that ends the list
  // are added on reading, which makes 10 bytes.
  SetBytes(key, u"multi", REG_MULTI_SZ, std::string("a\0\0\0b\0", 6));
  SetBytes(key, u"none", REG_NONE, "");
  SetBytes(key, u"link", REG_LINK, "xx");

  // Type and bytes count only where the status is 0. RRF_RT_REG_DWORD accepts by type alone, while
  // RRF_RT_DWORD also takes binary data but requires four bytes: bin4 passes, and bin3 is a
  // mismatch rather than an unsupported type. An expandable string is delivered as REG_SZ after
  // expansion, so asking for RRF_RT_REG_EXPAND_SZ alone, without RRF_NOEXPAND, is an invalid
  // request.
  struct {
    const char16_t* name;
    DWORD flags;
    LONG status;
    DWORD type;
    std::string bytes;  // what the caller receives
  } cases[] = {
      {u"sz", RRF_RT_REG_SZ, 0, REG_SZ, std::string("p\0l\0a\0i\0n\0\0\0", 12)},
      {u"sz", RRF_RT_REG_DWORD, ERROR_UNSUPPORTED_TYPE, 0, ""},
      {u"sz", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, ERROR_UNSUPPORTED_TYPE, 0, ""},
      {u"expand", RRF_RT_REG_SZ, 0, REG_SZ, std::string("[\0e\0x\0p\0a\0n\0d\0e\0d\0]\0\0\0", 22)},
      {u"expand", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ, 0, REG_SZ,
       std::string("[\0e\0x\0p\0a\0n\0d\0e\0d\0]\0\0\0", 22)},
      {u"expand", RRF_RT_REG_EXPAND_SZ, ERROR_INVALID_PARAMETER, 0, ""},
      {u"expand", RRF_RT_REG_SZ | RRF_NOEXPAND, ERROR_UNSUPPORTED_TYPE, 0, ""},
      {u"unterminated", RRF_RT_REG_SZ, 0, REG_SZ, std::string("a\0b\0\0\0", 6)},
      {u"dword", RRF_RT_REG_DWORD, 0, REG_DWORD, "\x01\x02\x03\x04"},
      {u"dword", RRF_RT_REG_QWORD, ERROR_UNSUPPORTED_TYPE, 0, ""},
      {u"qword", RRF_RT_QWORD, 0, REG_QWORD, std::string(8, '\x07')},
      {u"bin4", RRF_RT_DWORD, 0, REG_BINARY, std::string("\x01\x00\x00\x00", 4)},
      {u"bin3", RRF_RT_DWORD, ERROR_DATATYPE_MISMATCH, 0, ""},
      {u"bin3", RRF_RT_REG_BINARY, 0, REG_BINARY, std::string("\x01\x00\x00", 3)},
      {u"bin3", RRF_RT_REG_DWORD, ERROR_UNSUPPORTED_TYPE, 0, ""},
      {u"multi", RRF_RT_REG_MULTI_SZ, 0, REG_MULTI_SZ, std::string("a\0\0\0b\0\0\0\0\0", 10)},
      {u"none", RRF_RT_REG_NONE, 0, REG_NONE, ""},
      {u"link", RRF_RT_ANY, 0, REG_LINK, "xx"},
      {u"link", 0xFFFE, ERROR_UNSUPPORTED_TYPE, 0, ""},
      {u"sz", 0, ERROR_INVALID_PARAMETER, 0, ""},
      {u"missing", RRF_RT_ANY, ERROR_FILE_NOT_FOUND, 0, ""},
  };
  for (const auto& c : cases) {
    // The value names are plain ASCII, so cutting each unit down to a char is enough for a failure
    // message.
    const std::string label(c.name, c.name + std::char_traits<char16_t>::length(c.name));
    BYTE buf[64];
    DWORD size = sizeof buf, type = 0;
    EXPECT_EQ(RegGetValueW(key, nullptr, c.name, c.flags, &type, buf, &size), c.status) << label << " " << c.flags;
    if (c.status != 0) continue;
    EXPECT_EQ(type, c.type) << label;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size), c.bytes) << label;
    // A size query gives the same size.
    DWORD needed = 0;
    // The size has to include what reading adds: the value "unterminated" holds 4 bytes but needs
    // 6, and the expandable one is measured after expansion.
    EXPECT_EQ(RegGetValueW(key, nullptr, c.name, c.flags, nullptr, nullptr, &needed), 0) << label;
    EXPECT_EQ(needed, size) << label;
  }

  // Narrow callers: UTF-8 names and data, through a subkey.
  HKEY sub = Create(key, u"Sub");
  ASSERT_EQ(SetText(sub, u"caf\u00E9", u"cr\u00E8me"), ERROR_SUCCESS);
  char narrow[16];
  DWORD size = sizeof narrow, type = 0;
  // Subkey and value name both differ in case from what was stored, and the accented capital
  // arrives as two UTF-8 bytes, so the name has to be converted before it is compared.
  ASSERT_EQ(RegGetValueA(HKEY_CURRENT_USER, "Software\\Types\\sub", "CAF\xC3\x89", RRF_RT_REG_SZ, &type, narrow, &size),
            ERROR_SUCCESS);
  // Five letters, of which the accented one takes two bytes in UTF-8, and the terminator make 7.
  EXPECT_EQ(std::string(narrow, size), std::string("cr\xC3\xA8me\0", 7));
  RegCloseKey(sub);
  RegCloseKey(key);
}

TEST_F(Winreg, NarrowWritesCreateTheSubkeyAndConvertStrings) {
  // The size counts UTF-8 bytes with the terminator: 7 here, stored as 6 units because the
  // accented letter takes two bytes but a single unit.
  ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Morvik-Test\\Deep", "Name", REG_SZ, "h\xC3\xA9llo", 7),
            ERROR_SUCCESS);
  const std::string list("a\0bc\0\0", 6);
  ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Morvik-Test\\Deep", "List", REG_MULTI_SZ, list.data(), 6),
            ERROR_SUCCESS);
  // Binary data must pass through the narrow calls untouched. 0xFF cannot occur in UTF-8, so a
  // conversion applied by mistake would alter these bytes.
  const BYTE raw[3] = {0xFF, 0x00, 0xC3};
  // A null value name addresses the key's unnamed default value.
  ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Morvik-Test", nullptr, REG_BINARY, raw, 3), ERROR_SUCCESS);

  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Morvik-Test\\Deep", 0, KEY_READ, &key), ERROR_SUCCESS);
  BYTE buf[32];
  DWORD size = sizeof buf;
  ASSERT_EQ(RegQueryValueExW(key, u"Name", nullptr, nullptr, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(Units(buf, size), std::u16string(u"h\u00E9llo", 6));
  size = sizeof buf;
  ASSERT_EQ(RegQueryValueExW(key, u"List", nullptr, nullptr, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(Units(buf, size), std::u16string(u"a\0bc\0\0", 6));
  RegCloseKey(key);
  size = sizeof buf;
  DWORD type = 0;
  ASSERT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Morvik-Test", nullptr, RRF_RT_REG_BINARY, &type, buf, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size), std::string("\xFF\x00\xC3", 3));
  HKEY made = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Morvik-Test\\deep", 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_READ, nullptr, &made, &disposition),
            ERROR_SUCCESS);
  // Shows that the key made by RegSetKeyValueA is the one found under another case, and not a
  // second key beside it.
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  RegCloseKey(made);
}

TEST_F(Winreg, DeleteTreeRemovesEverythingBelow) {
  HKEY top = Create(HKEY_CURRENT_USER, u"Software\\Tree");
  RegCloseKey(Create(top, u"a\\b\\c"));
  SetText(top, u"v", u"x");
  // A null subkey empties the key but leaves the key itself, so the handle goes on answering. With
  // a name, as further down, that branch goes.
  ASSERT_EQ(RegDeleteTreeW(top, nullptr), ERROR_SUCCESS);
  // Starting from 9 shows that the zeros were really written by the call.
  DWORD subkeys = 9, values = 9;
  ASSERT_EQ(RegQueryInfoKeyW(top, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 0u);
  EXPECT_EQ(values, 0u);
  RegCloseKey(Create(top, u"a\\b\\c"));
  ASSERT_EQ(RegDeleteTreeW(top, u"A"), ERROR_SUCCESS);
  HKEY out = nullptr;
  EXPECT_EQ(RegOpenKeyExW(top, u"a\\b", 0, KEY_READ, &out), ERROR_FILE_NOT_FOUND);
  RegCloseKey(top);
}

TEST(ExpandEnvironmentStrings, Cases) {
  setenv("MVK_EXPAND_ONE", "one", 1);
  setenv("mvk_expand_lower", "low", 1);
  unsetenv("MVK_EXPAND_MISSING");
  // Names are looked up without regard to case. An unknown name keeps its text, and its closing
  // percent sign may open the next name: in the fifth case the first name stays as it is and
  // %MVK_EXPAND_ONE% still becomes one.
  struct {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {u"a%MVK_EXPAND_ONE%b", u"aoneb"},
      {u"%mvk_expand_one%", u"one"},
      {u"%MVK_EXPAND_LOWER%", u"low"},
      {u"%MVK_EXPAND_MISSING%\\x", u"%MVK_EXPAND_MISSING%\\x"},
      {u"%MVK_EXPAND_MISSING%MVK_EXPAND_ONE%", u"%MVK_EXPAND_MISSINGone"},
      {u"100%", u"100%"},
      {u"%%", u"%%"},
      {u"", u""},
  };
  for (const auto& c : cases) {
    char16_t buf[64];
    const DWORD n = ExpandEnvironmentStringsW(c.in, buf, 64);
    EXPECT_EQ(std::u16string(buf), c.out);
    // The count includes the terminator, so "aoneb" gives 6 and an empty string 1.
    EXPECT_EQ(n, std::char_traits<char16_t>::length(c.out) + 1);
  }
  char16_t small[4] = {u'q', u'q', u'q', u'q'};
  // "one-and-more" is 12 characters, 13 with the terminator. The result does not fit in 4, so the
  // call returns the size needed, and the q shows that the first unit was left alone.
  EXPECT_EQ(ExpandEnvironmentStringsW(u"%MVK_EXPAND_ONE%-and-more", small, 4), 13u);
  EXPECT_EQ(small[0], u'q');
}

TEST_F(Winreg, ConcurrentWritersBothPersist) {
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Shared"));
  // Serves as a starting gate. Both children block on reading one byte, so neither begins before
  // both exist, and the two bytes written later release them together.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  auto writer = [&](char tag) {
    // Only the parent returns from the lambda. The child has to leave through _exit on every path,
    // or it would go on with the rest of the test as a second copy.
    const pid_t pid = fork();
    if (pid != 0) return pid;
    char go;
    if (read(ready[0], &go, 1) != 1) _exit(3);
    for (int i = 0; i < 40; ++i) {
      // The tag keeps the names apart (a0 to a39, b0 to b39), so no write replaces another and the
      // total has to be 80. A smaller count would mean that one writer's change undid the other's.
      const std::string name = std::string(1, tag) + std::to_string(i);
      const DWORD value = static_cast<DWORD>(i);
      if (RegSetKeyValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", name.c_str(), REG_DWORD, &value, 4) != 0) _exit(1);
    }
    _exit(0);
  };
  const pid_t a = writer('a'), b = writer('b');
  ASSERT_EQ(write(ready[1], "gg", 2), 2);
  for (pid_t pid : {a, b}) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  close(ready[0]);
  close(ready[1]);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Shared", 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(values, 80u);
  RegCloseKey(key);
}

// The key's information and listing come from what this process last read while nothing changed:
// a change by another process or by this one shows in the very next call.
TEST_F(Winreg, KeyInfoAndListingFollowEveryChange) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Listed");
  ASSERT_EQ(SetText(key, u"a", u"1"), ERROR_SUCCESS);
  auto info = [&](DWORD* values, DWORD* maxName, DWORD* maxData) {
    return RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, values, maxName, maxData,
                            nullptr, nullptr);
  };
  // Lists the values in enumeration order, so comparing the whole vector checks the order as well
  // as the names.
  auto names = [&] {
    std::vector<std::u16string> seen;
    char16_t name[64];
    for (DWORD i = 0, len = 64; RegEnumValueW(key, i, name, &len, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
         ++i, len = 64)
      seen.emplace_back(name, len);
    return seen;
  };
  DWORD values = 0, maxName = 0, maxData = 0;
  // This first reading matters: it gives the process something to remember, which the change made
  // by the child below must then outdate.
  ASSERT_EQ(info(&values, &maxName, &maxData), ERROR_SUCCESS);
  EXPECT_EQ(values, 1u);
  EXPECT_EQ(names(), (std::vector<std::u16string>{u"a"}));
  ASSERT_EQ(InChild([] {
              HKEY other = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Listed");
              const LONG status = SetText(other, u"longer name", u"a longer value");
              RegCloseKey(other);
              return status == ERROR_SUCCESS ? 0 : 1;
            }),
            0);
  ASSERT_EQ(info(&values, &maxName, &maxData), ERROR_SUCCESS);
  EXPECT_EQ(values, 2u);
  // "longer name" has 11 characters.
  EXPECT_EQ(maxName, 11u);
  EXPECT_EQ(maxData, 30u);  // 14 units and the terminator
  EXPECT_EQ(names(), (std::vector<std::u16string>{u"a", u"longer name"}));
  ASSERT_EQ(RegDeleteValueW(key, u"longer name"), ERROR_SUCCESS);
  ASSERT_EQ(info(&values, &maxName, &maxData), ERROR_SUCCESS);
  EXPECT_EQ(values, 1u);
  // The maximum falls back to 1, so it describes the values present now and not the longest name
  // there has ever been.
  EXPECT_EQ(maxName, 1u);
  EXPECT_EQ(names(), (std::vector<std::u16string>{u"a"}));
  RegCloseKey(key);
}

TEST_F(Winreg, ReadOnlyProcessStillReads) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another account";
  // Set up the machine hive first, as the agent would, and root's own hive.
  RegCloseKey(Create(HKEY_CURRENT_USER, u"Software\\Private"));
  HKEY key = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Visible");
  ASSERT_EQ(SetText(key, u"v", u"seen"), ERROR_SUCCESS);
  RegCloseKey(key);
  // Each return value marks the step that failed, so the number in the failure message leads
  // straight to the line.
  const int result = InChild([] {
    // The group ids change first, because the process may no longer change them once it has given
    // up the root user id.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return 10;
    char16_t buf[16];
    DWORD size = sizeof buf;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Visible", u"v", RRF_RT_REG_SZ, nullptr, buf, &size) != 0 ||
        std::u16string(buf) != u"seen")
      return 1;
    DWORD major = 0;
    size = 4;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                     u"CurrentMajorVersionNumber", RRF_RT_REG_DWORD, nullptr, &major, &size) != 0 || major != 10)
      return 2;
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Visible", 0, KEY_READ, &h) != 0) return 3;
    RegCloseKey(h);
    // Asking for write access outright fails at the open. MAXIMUM_ALLOWED opens with whatever the
    // account may have, so the refusal comes only when a value is set through that handle.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Visible", 0, KEY_WRITE, &h) != ERROR_ACCESS_DENIED) return 4;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Visible", 0, MAXIMUM_ALLOWED, &h) != 0) return 5;
    const LONG denied = SetText(h, u"v", u"changed");
    RegCloseKey(h);
    if (denied != ERROR_ACCESS_DENIED) return 6;
    if (RegSetKeyValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Visible", "w", REG_SZ, "x", 2) != ERROR_ACCESS_DENIED) return 7;
    // The root account's own hive stays private.
    if (RegOpenKeyExW(HKEY_USERS, u"S-1-5-18", 0, KEY_READ, &h) != ERROR_ACCESS_DENIED) return 8;
    return 0;
  });
  EXPECT_EQ(result, 0);
}

// A process that finds the machine hive set up reads it, the machine facts included, without the
// write lock: another process of root may hold that lock for as long as it likes meanwhile.
TEST_F(Winreg, ReadersOfAHiveSetUpTakeNoWriteLock) {
  const char16_t* crypto = u"SOFTWARE\\Microsoft\\Cryptography";
  const std::u16string guid = GetText(HKEY_LOCAL_MACHINE, crypto, u"MachineGuid");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((root_ + "/registry/machine.hive").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(InChild([&] {
              if (GetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                           u"CurrentMajorVersionNumber") != 10)
                return 1;
              if (GetText(HKEY_LOCAL_MACHINE, crypto, u"MachineGuid") != guid) return 2;
              HKEY key = nullptr;
              const LONG status = RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                                                u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList", 0,
                                                KEY_READ, &key);
              RegCloseKey(key);
              return status == ERROR_SUCCESS ? 0 : 3;
            }),
            0);
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// A process of another account that holds what it can of the registry's files: an SQLite read
// transaction on each file it may open, and a shared lock on the whole of it. Ended when it goes.
class OtherAccountHolder {
 public:
  explicit OtherAccountHolder(const std::vector<std::string>& paths) {
    static const char kScript[] =
        "import sqlite3, fcntl, os, sys, time\n"
        "held, keep = [], []\n"
        "for p in sys.argv[1:]:\n"
        "    try:\n"
        "        c = sqlite3.connect('file:' + p + '?mode=ro', uri=True, isolation_level=None)\n"
        "        c.execute('BEGIN')\n"
        "        c.execute('SELECT count(*) FROM sqlite_master').fetchall()\n"
        "        keep.append(c); held.append('read:' + os.path.basename(p))\n"
        "    except Exception: pass\n"
        "    try:\n"
        "        f = open(p, 'rb'); fcntl.lockf(f, fcntl.LOCK_SH | fcntl.LOCK_NB); keep.append(f)\n"
        "        held.append('lock:' + os.path.basename(p))\n"
        "    except Exception: pass\n"
        "print(' '.join(held), flush=True)\n"
        "time.sleep(300)\n";
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      if (!mvktest::BecomeOtherUser()) _exit(10);
      std::vector<const char*> argv{"python3", "-c", kScript};
      for (const auto& p : paths) argv.push_back(p.c_str());
      argv.push_back(nullptr);
      execv("/usr/bin/python3", const_cast<char* const*>(argv.data()));
      _exit(11);
    }
    close(out[1]);
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) {
      held_.append(buf, static_cast<size_t>(n));
      if (held_.find('\n') != std::string::npos) break;
    }
    close(out[0]);
  }
  OtherAccountHolder(const OtherAccountHolder&) = delete;
  OtherAccountHolder& operator=(const OtherAccountHolder&) = delete;
  ~OtherAccountHolder() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // What it got hold of, as "read:<file>" and "lock:<file>"; empty when it did not start.
  const std::string& held() const { return held_; }

 private:
  pid_t pid_ = -1;
  std::string held_;
};

// Another account reads the machine hive as before, but whatever it holds open or locked, root's
// writers and root's new processes go on at once (before, each waited 30 s and failed with 170).
TEST_F(Winreg, OtherAccountsCannotHoldUpTheMachineHive) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another account";
  ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Held", "v", REG_SZ, "1", 2), ERROR_SUCCESS);
  const std::string dir = root_ + "/registry/";
  OtherAccountHolder holder({dir + "machine.hive", dir + "machine.hive.readable", dir + "machine.hive-journal"});
  ASSERT_NE(holder.held().find("read:machine.hive.readable"), std::string::npos) << holder.held();
  EXPECT_EQ(holder.held().find("machine.hive "), std::string::npos) << holder.held();

  // A writer of this process, a new writer and a new reader.
  EXPECT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Held", "v", REG_SZ, "2", 2), ERROR_SUCCESS);
  EXPECT_EQ(InChild([] { return static_cast<int>(RegSetKeyValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Held", "w", REG_SZ, "3", 2)); }),
            0);
  EXPECT_EQ(InChild([] {
              DWORD major = 0, size = 4;
              const LONG status = RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                               u"CurrentMajorVersionNumber", RRF_RT_REG_DWORD, nullptr, &major, &size);
              return status != ERROR_SUCCESS ? static_cast<int>(status) : major == 10 ? 0 : 99;
            }),
            0);
  EXPECT_EQ(GetText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Held", u"w"), u"3");
}

// A reader of another account that stays open sees each change in its next call.
TEST_F(Winreg, OtherAccountsSeeEveryChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another account";
  ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Seen", "v", REG_SZ, "1", 2), ERROR_SUCCESS);
  int toChild[2], toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    if (!mvktest::BecomeOtherUser()) _exit(10);
    char go = 0;
    for (const char16_t* expected : {u"1", u"2", u"3"}) {
      if (GetText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Seen", u"v") != expected) _exit(1);
      if (write(toParent[1], "r", 1) != 1 || read(toChild[0], &go, 1) != 1) break;
    }
    _exit(go == 'e' ? 0 : 2);
  }
  char ready = 0;
  for (const char* next : {"2", "3"}) {
    ASSERT_EQ(read(toParent[0], &ready, 1), 1);
    ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Seen", "v", REG_SZ, next, 2), ERROR_SUCCESS);
    ASSERT_EQ(write(toChild[1], "n", 1), 1);
  }
  ASSERT_EQ(read(toParent[0], &ready, 1), 1);
  ASSERT_EQ(write(toChild[1], "e", 1), 1);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
}

TEST_F(Winreg, StateFoldersHaveFixedModesAndForeignOnesAreRefused) {
  const mode_t mask = umask(077);
  HKEY key = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Modes");
  RegCloseKey(key);
  umask(mask);
  struct stat st {};
  ASSERT_EQ(lstat((root_ + "/registry").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "readable by other accounts whatever the umask";
  ASSERT_EQ(lstat((root_ + "/registry/machine.hive").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(lstat((root_ + "/registry/machine.hive.readable").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "readable by other accounts whatever the umask";
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make state of another account";

  // A state root, a registry folder or a hive of another user, or a link in their place.
  struct Case {
    const char* what;
    std::function<void(const std::string&)> plant;
  };
  const std::vector<Case> cases{
      {"state root of another user", [](const std::string& r) { ASSERT_EQ(chown(r.c_str(), 65534, 65534), 0); }},
      {"registry folder of another user",
       [](const std::string& r) {
         ASSERT_EQ(mkdir((r + "/registry").c_str(), 0755), 0);
         ASSERT_EQ(chown((r + "/registry").c_str(), 65534, 65534), 0);
       }},
      {"registry folder is a link",
       [](const std::string& r) {
         ASSERT_EQ(mkdir((r + "/elsewhere").c_str(), 0755), 0);
         ASSERT_EQ(symlink((r + "/elsewhere").c_str(), (r + "/registry").c_str()), 0);
       }},
      {"hive of another user",
       [](const std::string& r) {
         ASSERT_EQ(mkdir((r + "/registry").c_str(), 0755), 0);
         std::ofstream(r + "/registry/machine.hive") << "";
         ASSERT_EQ(chown((r + "/registry/machine.hive").c_str(), 65534, 65534), 0);
       }},
      {"hive is a link",
       [](const std::string& r) {
         ASSERT_EQ(mkdir((r + "/registry").c_str(), 0755), 0);
         std::ofstream(r + "/target") << "";
         ASSERT_EQ(symlink((r + "/target").c_str(), (r + "/registry/machine.hive").c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    char tmpl[] = "/tmp/mvk-registry-foreign-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string other = tmpl;
    c.plant(other);
    const int result = InChild([&] {
      setenv("MVK_PLATFORM_ROOT", other.c_str(), 1);
      HKEY h = nullptr;
      return static_cast<int>(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &h));
    });
    EXPECT_EQ(result, ERROR_ACCESS_DENIED) << c.what;
    std::filesystem::remove_all(other);
  }
}

TEST_F(Winreg, AnotherUserKeepsItsOwnHiveInItsHome) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another account";
  // The home lies below the test folder but is given to the account the child will take on, since
  // a hive is kept only in a home that its user owns.
  const std::string home = root_ + "/home";
  ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
  // Lets root set up the shared state folder and the machine hive before the child runs without
  // the right to do so.
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Seeded"));
  const int result = InChild([&] {
    // The supplementary groups are dropped while the process is still root, then the group ids,
    // and the user id last. Any other order would fail for want of rights.
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      return 10;
    setenv("HOME", home.c_str(), 1);
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Mine", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
      return 1;
    const LONG set = SetText(key, u"v", u"own");
    RegCloseKey(key);
    if (set != ERROR_SUCCESS) return 2;
    // Reads the value back through HKEY_USERS, where the hive's name is S-1-22-1- followed by the
    // user id.
    if (GetText(HKEY_USERS, u"S-1-22-1-65534\\Software\\Mine", u"v") != u"own") return 3;
    // Another home is no place for it.
    setenv("HOME", "/", 1);
    return 0;
  });
  ASSERT_EQ(result, 0);
  struct stat st {};
  ASSERT_EQ(lstat((home + "/.mvkplatform").c_str(), &st), 0);
  // The user's own folder and hive are closed to others (0700 and 0600), unlike the machine hive,
  // which has to be readable by everyone.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 65534u);
  ASSERT_EQ(lstat((home + "/.mvkplatform/registry/S-1-22-1-65534.hive").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/registry/users/S-1-22-1-65534.hive"));
  // A home that belongs to somebody else gives no hive.
  const int elsewhere = InChild([&] {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return 10;
    // The child can enter this folder, but it belongs to root, so it is the ownership that counts
    // and not mere access. The status comes back as the exit code, where ERROR_PATH_NOT_FOUND is 3
    // and differs from the 10 of a failed change of account.
    setenv("HOME", root_.c_str(), 1);
    HKEY key = nullptr;
    return static_cast<int>(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ, &key));
  });
  EXPECT_EQ(elsewhere, ERROR_PATH_NOT_FOUND);
}

}  // namespace
