/*
 * Checks how a deployment policy is turned into JSON, read back and rejected when the input is
 * bad. Writing replaces whatever the target json held, while reading fills an existing record, so
 * the value already in that record matters when no script is given. The failure cases compare
 * whole messages, so they depend on the exception wording of nlohmann::json as well as on the
 * prefix added around it.
 */
#include <mvkreg/deployment.h>

#include <gtest/gtest.h>

#include <mvktest/error_of.h>

namespace {

using mvkreg::Deployment::Policy;
using nlohmann::json;

TEST(DeploymentPolicyJson, WritesExactlyItsThreeKeysOverAnyPriorContent) {
  json j = {{"windowsUserScript", "old"}, {"extra", 1}};
  mvkreg::Deployment::to_json(j, Policy{"uid-1", "reg-key", "echo hi"});
  // dump() prints object keys in sorted order, so one string comparison shows that both the old
  // windowsUserScript and the extra member are gone.
  EXPECT_EQ(j.dump(), R"({"policyUid":"uid-1","registrationKey":"reg-key","userScript":"echo hi"})");

  Policy back;
  j.get_to(back);
  EXPECT_EQ(back.policyUid, "uid-1");
  EXPECT_EQ(back.registrationKey, "reg-key");
  EXPECT_EQ(back.userScript, "echo hi");
}

TEST(DeploymentPolicyJson, ScriptComesFromUserScriptThenWindowsUserScriptElseStays) {
  struct Case {
    const char* name;
    json scriptMembers;
    std::string expected;
  };
  // The expected results divide windowsUserScript values as json::empty() does: null, [] and {}
  // count as empty and leave "prior", while a string, even "", does not and is taken.
  const Case cases[] = {
      {"userScript wins even when empty", {{"userScript", ""}, {"windowsUserScript", "win"}}, ""},
      {"userScript alone", {{"userScript", "mine"}}, "mine"},
      {"windowsUserScript without userScript", {{"windowsUserScript", "win"}}, "win"},
      {"empty windowsUserScript string is taken", {{"windowsUserScript", ""}}, ""},
      {"windowsUserScript null keeps prior", {{"windowsUserScript", nullptr}}, "prior"},
      {"windowsUserScript empty array keeps prior", {{"windowsUserScript", json::array()}}, "prior"},
      {"windowsUserScript empty object keeps prior", {{"windowsUserScript", json::object()}}, "prior"},
      {"neither key keeps prior", json::object(), "prior"},
  };
  for (const auto& c : cases) {
    json j = c.scriptMembers;
    // The reader requires both of these keys, so each case needs them to get as far as the script.
    j["policyUid"] = "u";
    j["registrationKey"] = "k";
    Policy policy{"", "", "prior"};
    mvkreg::Deployment::from_json(j, policy);
    EXPECT_EQ(policy.userScript, c.expected) << c.name;
    EXPECT_EQ(policy.policyUid, "u") << c.name;
  }
}

TEST(DeploymentPolicyJson, ReadFailuresCarryThePolicyPrefixAndLeaveTheRecordAlone) {
  const std::string prefix = "Failed to parse deployment policy from JSON: '";
  struct Case {
    json input;
    std::string what;
  };
  // A null userScript is an error, unlike a null windowsUserScript, which is skipped; an array
  // with content fails under either rule.
  const Case cases[] = {
      {{{"registrationKey", "k"}}, "[json.exception.out_of_range.403] key 'policyUid' not found"},
      {{{"policyUid", "u"}}, "[json.exception.out_of_range.403] key 'registrationKey' not found"},
      {{{"policyUid", "u"}, {"registrationKey", 5}}, "[json.exception.type_error.302] type must be string, but is number"},
      {{{"policyUid", "u"}, {"registrationKey", "k"}, {"userScript", nullptr}},
       "[json.exception.type_error.302] type must be string, but is null"},
      {{{"policyUid", "u"}, {"registrationKey", "k"}, {"windowsUserScript", json::array({"a"})}},
       "[json.exception.type_error.302] type must be string, but is array"},
      {json::array({1, 2}), "[json.exception.type_error.304] cannot use at() with array"},
  };
  for (const auto& c : cases) {
    Policy policy{"old-uid", "old-key", "old-script"};
    EXPECT_EQ(mvktest::ErrorOf<std::runtime_error>([&] { mvkreg::Deployment::from_json(c.input, policy); }),
              prefix + c.what + "'")
        << c.input.dump();
    // Several inputs hold a valid policyUid "u" beside the bad member, so "old-uid" here means
    // that a failed read stores no partial result.
    EXPECT_EQ(policy.policyUid, "old-uid");
    EXPECT_EQ(policy.registrationKey, "old-key");
    EXPECT_EQ(policy.userScript, "old-script");
  }
}

}  // namespace
