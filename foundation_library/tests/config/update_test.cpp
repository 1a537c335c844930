// Bulk updates: the changed keys, replace, failures part-way and readers during an update.
#include "config_test_util.h"

#include <mvkfl/config/config.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace cfg = mvkfl::config;
using config_test::ErrorOf;
using config_test::Notifications;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Type = cfg::ActorDetails::Type;

namespace {

const cfg::ActorDetails kAuthority{};

// The section's rows of one actor as "key=value" (or every inventory row), read back through Get.
std::vector<std::string> Rows(cfg::Section section, std::initializer_list<const char*> keys, const char* user = "") {
  std::vector<std::string> rows;
  for (const char* key : keys)
    if (auto value = cfg::Get(section, key, user)) rows.push_back(std::string(key) + "=" + *value);
  return rows;
}

}  // namespace

class ConfigUpdate : public config_test::FreshStore, public ::testing::WithParamInterface<cfg::Section> {};

TEST_P(ConfigUpdate, WithoutReplaceReportsAddedAndChangedKeys) {
  const auto section = GetParam();
  cfg::Update(section, {{"a", "1"}, {"c", "3"}}, false, kAuthority);
  Notifications notes(section, {"a", "b", "c"});
  EXPECT_TRUE(cfg::Update(section, {{"a", "1"}, {"b", "2"}}, false, kAuthority));
  EXPECT_THAT(notes.Take(), ElementsAre("b"));
  EXPECT_THAT(Rows(section, {"a", "b", "c"}), ElementsAre("a=1", "b=2", "c=3"));
  EXPECT_FALSE(cfg::Update(section, {{"a", "1"}}, false, kAuthority));
  EXPECT_THAT(notes.Take(), ElementsAre());
}

TEST_P(ConfigUpdate, WithReplaceReportsRemovedAddedAndChangedKeys) {
  const auto section = GetParam();
  cfg::Update(section, {{"a", "1"}, {"c", "3"}, {"d", "4"}}, false, kAuthority);
  Notifications notes(section, {"a", "b", "c", "d"});
  // a is rewritten with its old value and not reported; c goes; d changes; b is new.
  EXPECT_TRUE(cfg::Update(section, {{"a", "1"}, {"b", "2"}, {"d", "5"}}, true, kAuthority));
  EXPECT_THAT(notes.Take(), ElementsAre("b", "c", "d"));
  EXPECT_THAT(Rows(section, {"a", "b", "c", "d"}), ElementsAre("a=1", "b=2", "d=5"));
}

TEST_P(ConfigUpdate, ReplaceWithAnEmptyMapRemovesEverything) {
  const auto section = GetParam();
  EXPECT_FALSE(cfg::Update(section, {}, true, kAuthority));
  cfg::Update(section, {{"a", "1"}, {"b", "2"}}, false, kAuthority);
  Notifications notes(section, {"a", "b"});
  EXPECT_TRUE(cfg::Update(section, {}, true, kAuthority));
  EXPECT_THAT(notes.Take(), ElementsAre("a", "b"));
  EXPECT_THAT(Rows(section, {"a", "b"}), ElementsAre());
}

// The setter refuses the second value after the first was written: everything is rolled back.
TEST_P(ConfigUpdate, SetterThatThrowsChangesNothing) {
  const auto section = GetParam();
  cfg::Update(section, {{"a", "1"}, {"c", "3"}}, false, kAuthority);
  const std::string before = cfg::Serialize();
  Notifications notes(section, {"a", "b", "c"});
  for (bool replace : {false, true}) {
    EXPECT_THAT(ErrorOf([&] { cfg::Update(section, {{"a", "9"}, {"b", "\xFF"}}, replace, kAuthority); }),
                HasSubstr("Could not update settings: "));
    EXPECT_EQ(cfg::Serialize(), before);
  }
  EXPECT_THAT(notes.Take(), ElementsAre());
  // The snapshot is gone: reads see the main database again.
  cfg::Set(section, "a", "2", kAuthority);
  EXPECT_EQ(cfg::Get(section, "a", ""), "2");
}

INSTANTIATE_TEST_SUITE_P(Sections, ConfigUpdate, ::testing::Values(cfg::Section::Settings, cfg::Section::Inventory),
                         [](const auto& info) {
                           return info.param == cfg::Section::Settings ? std::string("Settings")
                                                                       : std::string("Inventory");
                         });

class ConfigUpdateSettings : public config_test::FreshStore {};

TEST_F(ConfigUpdateSettings, ReplaceTouchesOnlyTheGivenActor) {
  cfg::Update(cfg::Section::Settings, {{"k", "A"}}, false, kAuthority);
  cfg::Update(cfg::Section::Settings, {{"k", "X"}, {"x", "1"}}, false, {Type::Actor, "X", {"u"}});
  Notifications notes(cfg::Section::Settings, {"k", "x"});
  EXPECT_TRUE(cfg::Update(cfg::Section::Settings, {}, true, {Type::Actor, "X", {"u"}}));
  EXPECT_THAT(notes.Take(), ElementsAre("k", "x"));
  EXPECT_EQ(cfg::Get(cfg::Section::Settings, "k", "u"), "A");
}

TEST_F(ConfigUpdateSettings, FailedUpdateLeavesANewActorRegistered) {
  EXPECT_THAT(ErrorOf([] { cfg::Update(cfg::Section::Settings, {{"k", "\xFF"}}, false, {Type::Actor, "N", {}}); }),
              HasSubstr("Setting value is not valid UTF-8"));
  EXPECT_THAT(cfg::Serialize(), HasSubstr(R"({"actorId":"N","type":"actor"})"));
  EXPECT_THAT(cfg::Serialize(), HasSubstr(R"("settings":[])"));
}

// A reader on another thread never sees a half-done update. Round r writes "r" to every key, the
// first key first; reading the first key and then the last, the first may never be ahead of the last.
TEST_F(ConfigUpdateSettings, GetDuringAnUpdateReadsTheSnapshot) {
  constexpr int kRows = 3000, kRounds = 5;
  std::vector<std::string> keys;
  for (int i = 0; i < kRows; ++i) keys.push_back(fmt::format("k{:05}", i));
  const auto round = [&](int r) {
    std::map<std::string, std::string> values;
    for (const auto& key : keys) values[key] = std::to_string(r);
    return values;
  };
  cfg::Update(cfg::Section::Settings, round(0), false, kAuthority);

  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      const int a = std::stoi(cfg::Get(cfg::Section::Settings, keys.front(), "").value());
      const int b = std::stoi(cfg::Get(cfg::Section::Settings, keys.back(), "").value());
      if (a > b) ++torn;
      ++reads;
    }
  });
  while (reads == 0) std::this_thread::yield();
  for (int r = 1; r <= kRounds; ++r) EXPECT_TRUE(cfg::Update(cfg::Section::Settings, round(r), false, kAuthority));
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(cfg::Get(cfg::Section::Settings, keys.back(), ""), std::to_string(kRounds));
}
