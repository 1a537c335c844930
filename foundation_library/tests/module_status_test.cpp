/*
 * Checks how a module Status converts to JSON, back from JSON and into text. Sample supplies one
 * fixed value whose JSON and text forms are spelled out in full, so a change of key, uuid layout
 * or number type shows up. FromJsonError turns a failed conversion into its message, which lets
 * rejected input be compared as a string.
 */
#include <gtest/gtest.h>
#include <mvkfl/module/status.h>

#include <stdexcept>

using mvkfl::module::Status;
using nlohmann::json;

namespace {

// Byte i holds the value i, so a swapped or reversed byte changes the uuid text.
Status Sample() {
  Status s;
  for (uint8_t i = 0; i < 16; ++i) s.module_uuid[i] = i;
  s.error_code = 7;
  return s;
}

// An accepted input yields "no error", which matches none of the messages the tests look for.
std::string FromJsonError(const json& j) {
  try {
    j.get<Status>();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace

TEST(ModuleStatus, JsonBothWaysAndText) {
  const json j = Sample();
  EXPECT_EQ(j, json::parse(R"({"module_uuid":"00010203-0405-0607-0809-0a0b0c0d0e0f","error_code":7})"));
  // JSON equality compares numbers by value, so the check above would not notice a signed 7.
  EXPECT_TRUE(j["error_code"].is_number_unsigned());
  const Status back = j.get<Status>();
  EXPECT_EQ(back.module_uuid, Sample().module_uuid);
  EXPECT_EQ(back.error_code, 7u);
  EXPECT_EQ(mvkfl::module::HealthEx::to_string(back), "module_uuid: 00010203-0405-0607-0809-0a0b0c0d0e0f, error_code: 7");
}

TEST(ModuleStatus, UuidTextForms) {
  for (const char* text : {"000102030405060708090a0b0c0d0e0f", "{00010203-0405-0607-0809-0A0B0C0D0E0F}",
                           "-0001-0203-04050607--08090a0b0c0d0e0f-"}) {
    const Status s = json{{"module_uuid", text}, {"error_code", 0}}.get<Status>();
    EXPECT_EQ(s.module_uuid, Sample().module_uuid) << text;
  }
  // The rejects include 31 and 33 digits, a brace on one side only and the non-hex letter g.
  for (const char* text : {"", "000102030405060708090a0b0c0d0e0", "{000102030405060708090a0b0c0d0e0f",
                           "000102030405060708090a0b0c0d0e0f}", "000102030405060708090a0b0c0d0e0f0",
                           "00010203-0405-0607-0809-0a0b0c0d0e0g", "{}", "{"}) {
    EXPECT_EQ(FromJsonError(json{{"module_uuid", text}, {"error_code", 0}}), std::string("Could not parse uuid: ") + text);
  }
}

TEST(ModuleStatus, ErrorCodeConversionsAndJsonTypeErrors) {
  struct Case {
    json code;
    uint32_t expected;
  };
  // Fractions are cut toward zero and integers wrap modulo 2^32: -3.9 becomes -3 and then
  // 4294967293, and 4294967297 leaves 1.
  for (const Case& c : {Case{3.9, 3}, Case{-3.9, 4294967293u}, Case{true, 1}, Case{false, 0}, Case{4294967297ull, 1},
                        Case{-1, 4294967295u}, Case{1e20, static_cast<uint32_t>(1661992960u)}}) {
    const Status s = json{{"module_uuid", "000102030405060708090a0b0c0d0e0f"}, {"error_code", c.code}}.get<Status>();
    EXPECT_EQ(s.error_code, c.expected) << c.code;
  }
  const std::string uuid = "000102030405060708090a0b0c0d0e0f";
  // The library puts its own exception id before this text, so the message is searched and not
  // compared whole.
  EXPECT_NE(FromJsonError(json{{"module_uuid", uuid}, {"error_code", "7"}}).find("type must be number, but is string"),
            std::string::npos);
  EXPECT_NE(FromJsonError(json{{"error_code", 7}}).find("key 'module_uuid' not found"), std::string::npos);
  EXPECT_NE(FromJsonError(json{{"module_uuid", 5}, {"error_code", 7}}).find("type must be string, but is number"),
            std::string::npos);
  EXPECT_NE(FromJsonError(json::array()).find("cannot use at() with array"), std::string::npos);
}
