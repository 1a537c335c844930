/*
 * Checks the JSON form of a registration: a full round trip, the defaults for missing members, and
 * the errors for bad input. Unlike the policy script, a missing optional member here clears the
 * field instead of keeping its earlier value. Failed reads must give the prefixed message and
 * leave the passed record as it was.
 */
#include <mvkreg/registration.h>

#include <gtest/gtest.h>

#include <mvktest/error_of.h>

namespace {

using mvkreg::Registration;
using nlohmann::json;

TEST(RegistrationJson, WritesAllSevenKeysAndReadsThemBack) {
  // The fields are filled by position, in the order of the checks below. Each value is different,
  // so two swapped members would show up.
  const Registration original{"guid", "login", "active", "alice", "rk", "bob", "drk"};
  json j = {{"stale", true}};
  mvkreg::to_json(j, original);
  EXPECT_EQ(j.dump(),
            R"({"actualRegKey":"rk","actualUsername":"alice","detectedRegKey":"drk","detectedUsername":"bob",)"
            R"("deviceGuid":"guid","loginKey":"login","status":"active"})");

  const auto back = j.get<Registration>();
  EXPECT_EQ(back.deviceGuid, "guid");
  EXPECT_EQ(back.loginKey, "login");
  EXPECT_EQ(back.status, "active");
  EXPECT_EQ(back.actualUsername, "alice");
  EXPECT_EQ(back.actualRegKey, "rk");
  EXPECT_EQ(back.detectedUsername, "bob");
  EXPECT_EQ(back.detectedRegKey, "drk");
}

TEST(RegistrationJson, AbsentOptionalMembersReadAsEmpty) {
  // Each field starts as "x", so an empty result proves that the reader overwrote it and did not
  // merely skip the absent key.
  Registration registration{"x", "x", "x", "x", "x", "x", "x"};
  mvkreg::from_json(json{{"deviceGuid", "g"}, {"loginKey", "l"}, {"actualUsername", "u"}}, registration);
  EXPECT_EQ(registration.deviceGuid, "g");
  EXPECT_EQ(registration.loginKey, "l");
  EXPECT_EQ(registration.actualUsername, "u");
  EXPECT_EQ(registration.status, "");
  EXPECT_EQ(registration.actualRegKey, "");
  EXPECT_EQ(registration.detectedUsername, "");
  EXPECT_EQ(registration.detectedRegKey, "");
}

TEST(RegistrationJson, ReadFailuresCarryTheRegistrationPrefixAndLeaveTheRecordAlone) {
  const std::string prefix = "Failed to parse registration from JSON: '";
  struct Case {
    json input;
    std::string what;
  };
  // Absent and null differ: a missing status reads as empty, but a null one is a type error.
  // Parentheses in json("text") make a plain string value, on which at() fails before a key is
  // looked up.
  const Case cases[] = {
      {{{"deviceGuid", "g"}, {"loginKey", "l"}, {"status", nullptr}},
       "[json.exception.type_error.302] type must be string, but is null"},
      {{{"deviceGuid", "g"}}, "[json.exception.out_of_range.403] key 'loginKey' not found"},
      {{{"loginKey", "l"}}, "[json.exception.out_of_range.403] key 'deviceGuid' not found"},
      {{{"deviceGuid", "g"}, {"loginKey", "l"}, {"detectedRegKey", 1}},
       "[json.exception.type_error.302] type must be string, but is number"},
      {json("text"), "[json.exception.type_error.304] cannot use at() with string"},
  };
  for (const auto& c : cases) {
    Registration registration{"old", "old", "old", "old", "old", "old", "old"};
    EXPECT_EQ(mvktest::ErrorOf<std::runtime_error>([&] { mvkreg::from_json(c.input, registration); }),
              prefix + c.what + "'")
        << c.input.dump();
    // The first input has a valid deviceGuid "g" and a bad status, so both fields must still hold
    // "old".
    EXPECT_EQ(registration.deviceGuid, "old");
    EXPECT_EQ(registration.status, "old");
  }
}

}  // namespace
