/*
 * Checks the registry wrapper from both sides: values written through it are compared with the
 * type and bytes the plain registry API reports, and bytes planted through that API are read back
 * through the wrapper. Failing calls are compared by their whole message. The last test deals with
 * key handles: access rights, closing, volatile keys and moves. The tests share one subkey of
 * HKEY_LOCAL_MACHINE, so each writes the values it reads. The key test begins by expecting that
 * subkey to be absent, so it needs a state in which no earlier test's writes are visible.
 */
#include <gtest/gtest.h>
#include <mvkfl/registry/registry.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../temp_folder.h"

namespace reg = mvkfl::registry;

namespace {

const std::string kKey = "SOFTWARE\\Morvik-OXT\\Test";

// gtest builds a new fixture object for each test, and folder_ is constructed and destroyed with
// it.
class RegistryWrapper : public ::testing::Test {
 protected:
  std::string File(const std::string& name) const { return folder_ / name; }

  mvkfl::test::TempFolder folder_;
};

// The stored type and bytes as the narrow registry call hands them back.
std::pair<DWORD, std::vector<uint8_t>> Raw(const std::string& name) {
  // Two calls are needed: the first has no buffer and only learns the size, the second fills a
  // buffer of that size. RRF_NOEXPAND keeps %NAME% references as they were stored; without it an
  // expandable string would come back already expanded.
  DWORD type = 0, size = 0;
  EXPECT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, kKey.c_str(), name.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr,
                         &size),
            ERROR_SUCCESS);
  std::vector<uint8_t> bytes(size);
  EXPECT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, kKey.c_str(), name.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type,
                         bytes.data(), &size),
            ERROR_SUCCESS);
  // The first call may announce more bytes than the second delivers, so the vector is cut to the
  // size the second call reports.
  bytes.resize(size);
  return {type, bytes};
}

// Goes round the wrapper, so that bytes can be stored that do not fit their declared type.
// ASSERT_EQ leaves only this helper: a failed write is recorded as a failure, but the calling test
// runs on.
void PutRaw(const std::string& name, DWORD type, const std::vector<uint8_t>& bytes) {
  ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, kKey.c_str(), name.c_str(), type, bytes.data(),
                            static_cast<DWORD>(bytes.size())),
            ERROR_SUCCESS);
}

// Turns a throwing call into a string to compare. A call that does not throw yields "no
// exception", which matches none of the expected messages; an exception of another type passes
// through and fails the test in gtest.
std::string Failure(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no exception";
}

}  // namespace

TEST_F(RegistryWrapper, EachValueTypeIsStoredAndReadBack) {
  // The text holds two UTF-8 sequences of two bytes each, so a conversion that loses or re-encodes
  // non-ASCII characters shows up in both the raw and the typed comparison.
  reg::Set(HKEY_LOCAL_MACHINE, std::string("gr\xC3\xBC\xC3\x9F"), "text", kKey);
  ::setenv("MVK_REG_TEST_DIR", "/opt/x", 1);
  // Stored with the reference intact and expanded on reading: the raw bytes still spell
  // %MVK_REG_TEST_DIR%\bin, while GetString returns /opt/x\bin. The variable must therefore be set
  // before the read.
  reg::SetExpanded(HKEY_LOCAL_MACHINE, "%MVK_REG_TEST_DIR%\\bin", "expanded", kKey);
  reg::Set(HKEY_LOCAL_MACHINE, std::vector<uint8_t>{0, 1, 0xFF}, "binary", kKey);
  reg::Set(HKEY_LOCAL_MACHINE, -5, "int32", kKey);
  reg::Set(HKEY_LOCAL_MACHINE, 0x123456789ABCDEF0LL, "int64", kKey);
  reg::Set(HKEY_LOCAL_MACHINE, -2LL, "int64neg", kKey);
  reg::Set(HKEY_LOCAL_MACHINE, std::vector<std::string>{"a", "bc"}, "multi", kKey);
  reg::Set(HKEY_LOCAL_MACHINE, std::vector<std::string>{}, "emptymulti", kKey);
  // An empty value name addresses the default value of the key.
  reg::Set(HKEY_LOCAL_MACHINE, std::string("default"), "", kKey);

  // Numbers are stored low byte first: -5 is 0xFFFFFFFB and so becomes FB FF FF FF. In a list each
  // string ends in a NUL and one more NUL closes the list, so "a" and "bc" take six bytes.
  const struct {
    std::string name;
    DWORD type;
    std::vector<uint8_t> bytes;
  } stored[] = {
      {"text", REG_SZ, {'g', 'r', 0xC3, 0xBC, 0xC3, 0x9F, 0}},
      {"expanded", REG_EXPAND_SZ, {'%', 'M', 'V', 'K', '_', 'R', 'E', 'G', '_', 'T', 'E', 'S', 'T', '_', 'D', 'I',
                                   'R', '%', '\\', 'b', 'i', 'n', 0}},
      {"binary", REG_BINARY, {0, 1, 0xFF}},
      {"int32", REG_DWORD, {0xFB, 0xFF, 0xFF, 0xFF}},
      {"int64", REG_QWORD, {0xF0, 0xDE, 0xBC, 0x9A, 0x78, 0x56, 0x34, 0x12}},
      {"multi", REG_MULTI_SZ, {0x61, 0x00, 0x62, 0x63, 0x00, 0x00}},
      // Written as one NUL; RegGetValueA hands lists back closed by their second NUL.
      {"emptymulti", REG_MULTI_SZ, {0x00, 0x00}},
  };
  for (const auto& s : stored) {
    const auto [type, bytes] = Raw(s.name);
    EXPECT_EQ(type, s.type) << s.name;
    EXPECT_EQ(bytes, s.bytes) << s.name;
  }

  EXPECT_EQ(reg::GetString(HKEY_LOCAL_MACHINE, "text", kKey), "gr\xC3\xBC\xC3\x9F");
  EXPECT_EQ(reg::GetString(HKEY_LOCAL_MACHINE, "expanded", kKey), "/opt/x\\bin");
  EXPECT_EQ(reg::GetString(HKEY_LOCAL_MACHINE, "", kKey), "default");
  EXPECT_EQ(reg::GetBinary(HKEY_LOCAL_MACHINE, "binary", kKey), (std::vector<uint8_t>{0, 1, 0xFF}));
  EXPECT_EQ(reg::GetInt32(HKEY_LOCAL_MACHINE, "int32", kKey), -5);
  EXPECT_EQ(reg::GetInt64(HKEY_LOCAL_MACHINE, "int64", kKey), 0x123456789ABCDEF0LL);
  EXPECT_EQ(reg::GetInt64(HKEY_LOCAL_MACHINE, "int64neg", kKey), -2LL);
  EXPECT_EQ(reg::GetMultiString(HKEY_LOCAL_MACHINE, "multi", kKey), (std::vector<std::string>{"a", "bc"}));
  // The list must come back with no elements, not with one empty string.
  EXPECT_TRUE(reg::GetMultiString(HKEY_LOCAL_MACHINE, "emptymulti", kKey).empty());
}

TEST_F(RegistryWrapper, ReadersTakeWhatIsStoredAndNoMore) {
  // A string ends at its first NUL, so the "cd" behind it is not returned.
  PutRaw("embedded", REG_SZ, {'a', 'b', 0, 'c', 'd', 0});
  // Neither the last string nor the list is closed here; "yz" must still be read whole, ending
  // where the data ends.
  PutRaw("unterminated", REG_MULTI_SZ, {'x', 0, 'y', 'z'});
  EXPECT_EQ(reg::GetString(HKEY_LOCAL_MACHINE, "embedded", kKey), "ab");
  EXPECT_EQ(reg::GetMultiString(HKEY_LOCAL_MACHINE, "unterminated", kKey), (std::vector<std::string>{"x", "yz"}));
}

TEST_F(RegistryWrapper, FailuresCarryTheSubkeyTheValueAndTheSystemText) {
  reg::Set(HKEY_LOCAL_MACHINE, std::string("text"), "text", kKey);
  // The type is right in these three values and only the length is wrong, so they pass the type
  // check and fail later, when the bytes are turned into a number.
  PutRaw("short", REG_DWORD, {1, 2});
  PutRaw("long", REG_DWORD, {1, 2, 3, 4, 5, 6, 7, 8});
  PutRaw("shortq", REG_QWORD, {1, 2, 3, 4});

  // A missing value and a value of the wrong type both fail at the first step, asking for the
  // size, and so share this beginning.
  const std::string prefix = "Failed to get the size for subkey '" + kKey + "' for value ";
  const struct {
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {[] { reg::GetInt32(HKEY_LOCAL_MACHINE, "missing", kKey); },
       prefix + "'missing' with error: 'The system cannot find the file specified.'"},
      {[] { reg::GetString(HKEY_LOCAL_MACHINE, "x", "SOFTWARE\\NoSuchKey"); },
       "Failed to get the size for subkey 'SOFTWARE\\NoSuchKey' for value 'x' with error: 'The system cannot find "
       "the file specified.'"},
      {[] { reg::GetInt32(HKEY_LOCAL_MACHINE, "text", kKey); },
       prefix + "'text' with error: 'Data of this type is not supported.'"},
      {[] { reg::GetMultiString(HKEY_LOCAL_MACHINE, "text", kKey); },
       prefix + "'text' with error: 'Data of this type is not supported.'"},
      {[] { reg::GetInt32(HKEY_LOCAL_MACHINE, "short", kKey); },
       "Refusing to convert number from byte vector. Bytes expected 4. Bytes received 2."},
      {[] { reg::GetInt32(HKEY_LOCAL_MACHINE, "long", kKey); },
       "Refusing to convert number from byte vector. Bytes expected 4. Bytes received 8."},
      {[] { reg::GetInt64(HKEY_LOCAL_MACHINE, "shortq", kKey); },
       "Refusing to convert number from byte vector. Bytes expected 8. Bytes received 4."},
      {[] { reg::Set(reinterpret_cast<HKEY>(0x1234), std::string("v"), "name", "sub"); },
       "Failed to set a string for subkey 'sub' for value 'name' with error: 'The handle is invalid.'"},
      {[] { reg::Set(reinterpret_cast<HKEY>(0x1234), 1LL, "name", "sub"); },
       "Failed to set a 64-bit integer for subkey 'sub' for value 'name' with error: 'The handle is invalid.'"},
  };
  for (const auto& c : cases) EXPECT_EQ(Failure(c.call), c.message);
}

TEST_F(RegistryWrapper, ExistsNeverThrows) {
  reg::Set(HKEY_LOCAL_MACHINE, 1, "present", kKey);
  // With an empty value name the question is about the key itself: kKey gives true although this
  // test stored only "present". A malformed path counts as absent.
  const struct {
    std::string value;
    std::string subkey;
    bool exists;
  } cases[] = {
      {"present", kKey, true},          {"absent", kKey, false}, {"present", "SOFTWARE\\NoSuchKey", false},
      {"", kKey, true},                 {"", "SOFTWARE\\NoSuchKey", false},
      {"", "bad\\\\path", false},
  };
  for (const auto& c : cases) EXPECT_EQ(reg::Exists(HKEY_LOCAL_MACHINE, c.value, c.subkey), c.exists) << c.value << c.subkey;
  // An invalid root handle also yields false instead of an exception.
  EXPECT_FALSE(reg::Exists(reinterpret_cast<HKEY>(0x1234), "present", kKey));
}

TEST_F(RegistryWrapper, KeysAreCreatedAndOpenedWithTheAccessAskedFor) {
  // Opening does not create: the key is still absent here, and the call answers with an empty
  // RegKey.
  EXPECT_FALSE(reg::GetKeyWithPerms(HKEY_LOCAL_MACHINE, KEY_READ, kKey));

  reg::RegKey readOnly = reg::CreateKeyWithPerms(HKEY_LOCAL_MACHINE, KEY_READ, kKey, false);
  ASSERT_TRUE(readOnly);
  const DWORD one = 1;
  // The rights belong to the handle, not to the key: this write is refused, yet the same write
  // succeeds below through a second handle opened with KEY_ALL_ACCESS.
  EXPECT_EQ(RegSetValueExW(*readOnly.get(), u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
            ERROR_ACCESS_DENIED);

  reg::RegKey writable = reg::GetKeyWithPerms(HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS, kKey);
  ASSERT_TRUE(writable);
  EXPECT_EQ(RegSetValueExW(*writable.get(), u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
            ERROR_SUCCESS);
  EXPECT_EQ(reg::GetInt32(HKEY_LOCAL_MACHINE, "v", kKey), 1);

  // reset closes the key it held: its handle is no longer valid.
  const HKEY closed = *writable.get();
  // The handle value was copied first because the RegKey is empty after this call.
  writable.reset();
  EXPECT_FALSE(writable);
  EXPECT_EQ(RegSetValueExW(closed, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), ERROR_INVALID_HANDLE);

  // A volatile key takes only volatile subkeys.
  reg::RegKey volatileKey = reg::CreateKeyWithPerms(HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS, kKey + "\\Volatile", true);
  ASSERT_TRUE(volatileKey);
  EXPECT_FALSE(reg::CreateKeyWithPerms(*volatileKey.get(), KEY_READ, "Stable", false));
  EXPECT_TRUE(reg::CreateKeyWithPerms(*volatileKey.get(), KEY_READ, "AlsoVolatile", true));

  reg::RegKey moved = std::move(readOnly);
  EXPECT_TRUE(moved);
  EXPECT_FALSE(readOnly);  // NOLINT(bugprone-use-after-move): a moved-from key is empty
}
