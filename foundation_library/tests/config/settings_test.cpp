// Single settings and inventory writes, actor precedence, actor registration and the agent's id.
#include "config_test_util.h"

#include <mvkfl/config/config.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

namespace cfg = mvkfl::config;
using config_test::ErrorOf;
using config_test::Notifications;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Type = cfg::ActorDetails::Type;

namespace {

// Writes single rows for different actors and checks which value a lookup returns, who gets
// notified and which actors and users the store registers as a side effect. A settings write
// carries an actor, which may add that actor, move users to it or rename the agent before the row
// is stored. Lookups take a username instead and find the actor through that mapping. Side effects
// are read from the Serialize text, and failing calls are followed by a check that this text has
// not changed.
const cfg::ActorDetails kAuthority{};
// The id equals that of the default agent, so writing with it leaves the agent's name alone; an
// agent write with another id renames the agent.
const cfg::ActorDetails kAgent{Type::Agent, "mvk-agent", {}};

// Users are the last section of the saved text, so the result runs to the end of the document and
// expected values must include the closing "]}".
std::string Users() {
  const std::string doc = cfg::Serialize();
  return doc.substr(doc.find("\"users\""));
}

}  // namespace

class ConfigSettings : public config_test::FreshStore {};

TEST_F(ConfigSettings, WritesReportChangesOnlyForNewOrDifferentValues) {
  Notifications notes(cfg::Section::Settings, {"k"});
  Notifications inventory(cfg::Section::Inventory, {"n"});
  cfg::Set(cfg::Section::Settings, "k", "1", kAuthority);
  cfg::Set(cfg::Section::Settings, "k", "1", kAuthority);
  cfg::Set(cfg::Section::Settings, "k", "2", kAuthority);
  EXPECT_THAT(notes.Take(), ElementsAre("k", "k"));
  cfg::Remove(cfg::Section::Settings, "k", "mvk-agent");  // the agent holds no row
  EXPECT_THAT(notes.Take(), ElementsAre());
  cfg::Remove(cfg::Section::Settings, "k", "");  // empty actor: the authority
  EXPECT_THAT(notes.Take(), ElementsAre("k"));
  EXPECT_EQ(cfg::Get(cfg::Section::Settings, "k", ""), std::nullopt);

  cfg::Set(cfg::Section::Inventory, "n", "a", {Type::Actor, "ignored", {}});
  cfg::Set(cfg::Section::Inventory, "n", "a", kAuthority);
  cfg::Remove(cfg::Section::Inventory, "n", "ignored");
  cfg::Remove(cfg::Section::Inventory, "n", "");
  EXPECT_THAT(inventory.Take(), ElementsAre("n", "n"));
  // Inventory ignores the actor: nothing was registered.
  EXPECT_THAT(cfg::Serialize(), ::testing::Not(HasSubstr("ignored")));
}

TEST_F(ConfigSettings, EmptyKeysDoNothing) {
  cfg::Set(cfg::Section::Settings, "", "v", kAuthority);
  cfg::Remove(cfg::Section::Settings, "", "");
  EXPECT_EQ(cfg::Get(cfg::Section::Settings, "", ""), std::nullopt);
  EXPECT_TRUE(cfg::GetReadCounts().empty());
  EXPECT_THAT(cfg::Serialize(), HasSubstr(R"("settings":[])"));
}

TEST_F(ConfigSettings, PrecedenceOfActors) {
  // k: authority A, agent G, plain actor X V with user u; "only": plain actor Y alone.
  cfg::Set(cfg::Section::Settings, "k", "A", kAuthority);
  cfg::Set(cfg::Section::Settings, "k", "G", kAgent);
  cfg::Set(cfg::Section::Settings, "k", "V", {Type::Actor, "X", {"u"}});
  cfg::Set(cfg::Section::Settings, "only", "Y1", {Type::Actor, "Y", {}});
  // A user may also belong to the authority.
  cfg::Set(cfg::Section::Settings, "other", "o", {Type::Authority, "mvk-authority", {"admin"}});

  struct Case {
    const char* key;
    const char* user;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"k", "", "G"},           {"k", "u", "V"},         {"k", "stranger", "V"}, {"k", "admin", "A"},
      {"only", "", std::nullopt}, {"only", "u", std::nullopt}, {"only", "stranger", "Y1"},
      {"absent", "u", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " for '" + c.user + "'");
    EXPECT_EQ(cfg::Get(cfg::Section::Settings, c.key, c.user), c.expected);
  }

  cfg::Remove(cfg::Section::Settings, "k", "mvk-agent");
  EXPECT_EQ(cfg::Get(cfg::Section::Settings, "k", ""), "A");
  EXPECT_EQ(cfg::Get(cfg::Section::Settings, "k", "u"), "V");
  cfg::Remove(cfg::Section::Settings, "k", "X");
  EXPECT_EQ(cfg::Get(cfg::Section::Settings, "k", "u"), "A");
}

TEST_F(ConfigSettings, ActorRegistrationMapsAndMovesUsers) {
  cfg::Set(cfg::Section::Settings, "k", "1", {Type::Actor, "X", {"u1", "", "u2"}});
  EXPECT_EQ(Users(), R"("users":[{"actorId":"X","username":"u1"},{"actorId":"X","username":"u2"}]})");
  cfg::Set(cfg::Section::Settings, "k", "2", {Type::Actor, "Z", {"u1", "u2"}});
  EXPECT_EQ(Users(), R"("users":[{"actorId":"Z","username":"u1"},{"actorId":"Z","username":"u2"}]})");
  EXPECT_EQ(cfg::Get(cfg::Section::Settings, "k", "u1"), "2");
}

TEST_F(ConfigSettings, SecondAuthorityIsNotRegistered) {
  const std::string before = cfg::Serialize();
  // Set: no actor is inserted, so the settings row fails on the foreign key.
  EXPECT_EQ(ErrorOf([] { cfg::Set(cfg::Section::Settings, "k", "v", {Type::Authority, "X", {}}); }),
            "Could not set setting: Failed to set setting: FOREIGN KEY constraint failed");
  // With users the registration itself fails and its savepoint is rolled back.
  EXPECT_EQ(ErrorOf([] { cfg::Set(cfg::Section::Settings, "k", "v", {Type::Authority, "X", {"u"}}); }),
            "Could not set setting: Failed to add user: FOREIGN KEY constraint failed");
  EXPECT_EQ(cfg::Serialize(), before);
  // Update registers the id as a plain actor and writes for it.
  EXPECT_TRUE(cfg::Update(cfg::Section::Settings, {{"k", "v"}}, false, {Type::Authority, "X", {}}));
  EXPECT_THAT(cfg::Serialize(), HasSubstr(R"({"actorId":"X","type":"actor"})"));
  EXPECT_THAT(cfg::Serialize(), HasSubstr(R"({"actorId":"X","key":"k","value":"v"})"));
}

TEST_F(ConfigSettings, ActorTypeErrors) {
  const auto bad = static_cast<Type>(0);
  EXPECT_EQ(ErrorOf([&] { cfg::Set(cfg::Section::Settings, "k", "v", {bad, "X", {}}); }),
            "Could not set setting: Unknown actor type: 0");
  EXPECT_EQ(ErrorOf([&] { cfg::Update(cfg::Section::Settings, {{"k", "v"}}, false, {static_cast<Type>(7), "X", {}}); }),
            "Could not update settings: Unknown actor type: 7");
  // Without an actor id the type is not looked at.
  EXPECT_EQ(ErrorOf([&] { cfg::Set(cfg::Section::Settings, "k", "v", {bad, "", {}}); }), "<no exception>");
  EXPECT_EQ(cfg::Get(cfg::Section::Settings, "k", ""), "v");
}

TEST_F(ConfigSettings, UnknownSectionsAreRefused) {
  const auto bad = static_cast<cfg::Section>(1);
  EXPECT_EQ(ErrorOf([&] { cfg::Get(bad, "k", ""); }), "Could not get setting: Unknown section: 1");
  EXPECT_EQ(ErrorOf([&] { cfg::Set(bad, "k", "v", kAuthority); }), "Could not set setting: Unknown section: 1");
  EXPECT_EQ(ErrorOf([&] { cfg::Remove(bad, "k", ""); }), "Could not remove setting: Unknown section: 1");
  EXPECT_EQ(ErrorOf([&] { cfg::Update(bad, {}, true, kAuthority); }), "Could not update settings: Unknown section: 1");
  EXPECT_TRUE(cfg::GetReadCounts().empty());
}

TEST_F(ConfigSettings, AgentSetRenamesTheAgentAndItsRows) {
  cfg::Set(cfg::Section::Settings, "old", "1", {Type::Agent, "mvk-agent", {"ignored"}});
  cfg::Set(cfg::Section::Settings, "k", "v", {Type::Agent, "a2", {"u"}});
  EXPECT_EQ(cfg::Serialize(),
            R"({"actors":[{"actorId":"mvk-authority","type":"authority"},{"actorId":"a2","type":"agent"}],)"
            R"("inventory":[],"settings":[{"actorId":"a2","key":"old","value":"1"},{"actorId":"a2","key":"k","value":"v"}],)"
            R"("users":[]})");
}

TEST_F(ConfigSettings, UpdateAgentActorIdTakesOverAPlainActorsId) {
  cfg::Set(cfg::Section::Settings, "mine", "g", {Type::Agent, "mvk-agent", {}});
  cfg::Set(cfg::Section::Settings, "theirs", "p", {Type::Actor, "P", {"pu"}});
  cfg::Set(cfg::Section::Settings, "x", "1", {Type::Authority, "mvk-authority", {"au"}});
  cfg::UpdateAgentActorId("P");
  EXPECT_EQ(cfg::Serialize(),
            R"({"actors":[{"actorId":"mvk-authority","type":"authority"},{"actorId":"P","type":"agent"}],)"
            R"("inventory":[],"settings":[{"actorId":"P","key":"mine","value":"g"},)"
            R"({"actorId":"mvk-authority","key":"x","value":"1"}],"users":[{"actorId":"mvk-authority","username":"au"}]})");
  // The same id again changes nothing.
  const std::string before = cfg::Serialize();
  cfg::UpdateAgentActorId("P");
  EXPECT_EQ(cfg::Serialize(), before);
}

TEST_F(ConfigSettings, UpdateAgentActorIdFailuresChangeNothing) {
  cfg::Set(cfg::Section::Settings, "k", "v", kAgent);
  const std::string before = cfg::Serialize();
  EXPECT_EQ(ErrorOf([] { cfg::UpdateAgentActorId("mvk-authority"); }),
            "Failed to update agent actor ID: UNIQUE constraint failed: actors.actorId");
  EXPECT_EQ(ErrorOf([] { cfg::UpdateAgentActorId(""); }), "Actor ID cannot be empty");
  EXPECT_EQ(cfg::Serialize(), before);
  EXPECT_EQ(cfg::Get(cfg::Section::Settings, "k", ""), "v");
}

TEST_F(ConfigSettings, UpdateAgentActorIdInsertsAnAgentWhenThereIsNone) {
  cfg::Deserialize(R"({"actors":[{"actorId":"mvk-agent","type":"actor"}]})");
  cfg::UpdateAgentActorId("new-agent");
  EXPECT_THAT(cfg::Serialize(),
              HasSubstr(R"("actors":[{"actorId":"mvk-agent","type":"actor"},)"
                        R"({"actorId":"mvk-authority","type":"authority"},{"actorId":"new-agent","type":"agent"}])"));
}
