// The configuration document: saving, loading, and what a failed load leaves behind.
#include "config_test_util.h"

#include <mvkfl/config/config.h>
#include <mvkfl/util/exception.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>

namespace cfg = mvkfl::config;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Drives the store through its text form: rows go in with Deserialize, Set or Update, and the
// tests compare what Serialize returns. Whole-text comparison works because the sections and the
// fields inside a row are saved in a fixed order. Tests of failing calls take the saved text first
// and compare it afterwards, so a half-applied write would show up. The tests work on one shared
// store, and several count on it holding just the two default actors at the start. Two of them
// open a second SQLite connection on the same in-memory database, to measure pages or to hold a
// lock.
const std::string kFresh =
    R"({"actors":[{"actorId":"mvk-authority","type":"authority"},{"actorId":"mvk-agent","type":"agent"}],)"
    R"("inventory":[],"settings":[],"users":[]})";

// A call that does not throw yields the marker text, so a missing exception shows up as a plain
// text mismatch. Exceptions not derived from std::exception pass through to the test.
std::string ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no exception>";
}

}  // namespace

class ConfigDocument : public config_test::FreshStore {};

TEST_F(ConfigDocument, FreshStoreSavesTheDefaultActorsOnly) { EXPECT_EQ(cfg::Serialize(), kFresh); }

TEST_F(ConfigDocument, RoundTripGivesTheSameText) {
  const std::string document =
      R"({"actors":[{"actorId":"mvk-authority","type":"authority"},{"actorId":"mvk-agent","type":"agent"},)"
      R"({"actorId":"x","type":"actor"},{"actorId":"y","type":"actor"}],)"
      R"("inventory":[{"name":"host","value":"pc-1"},{"name":"os","value":"Windows 10"}],)"
      R"("settings":[{"actorId":"x","key":"k","value":"v"},{"actorId":"mvk-agent","key":"k","value":"g"},)"
      R"({"actorId":"y","key":"caf\u00e9","value":"\u20ac \"q\" \\ \n"},{"actorId":"mvk-authority","key":"a","value":""}],)"
      R"("users":[{"actorId":"x","username":"u1"},{"actorId":"y","username":"u2"}]})";
  cfg::Deserialize(document);
  const std::string saved = cfg::Serialize();
  // Non-ASCII text is written as UTF-8, not escaped.
  EXPECT_THAT(saved, HasSubstr("caf\xC3\xA9"));
  EXPECT_THAT(saved, HasSubstr("\xE2\x82\xAC"));
  cfg::Deserialize(saved);
  EXPECT_EQ(cfg::Serialize(), saved);
  EXPECT_EQ(cfg::Get(cfg::Section::Settings, "k", "u1"), "v");
  EXPECT_EQ(cfg::Get(cfg::Section::Inventory, "os", ""), "Windows 10");
}

TEST_F(ConfigDocument, LoadAddsTheDefaultActorsBesideTheDocumentsOwn) {
  cfg::Deserialize(R"({"actors":[{"actorId":"x","type":"actor"}],"settings":[{"key":"k","actorId":"x","value":"v"}]})");
  EXPECT_EQ(cfg::Serialize(),
            R"({"actors":[{"actorId":"x","type":"actor"},{"actorId":"mvk-authority","type":"authority"},)"
            R"({"actorId":"mvk-agent","type":"agent"}],"inventory":[],)"
            R"("settings":[{"actorId":"x","key":"k","value":"v"}],"users":[]})");
}

TEST_F(ConfigDocument, BadForeignKeyFailsAndKeepsTheOldContent) {
  cfg::Set(cfg::Section::Settings, "kept", "1", {});
  const std::string before = cfg::Serialize();
  EXPECT_EQ(ErrorOf([] {
              cfg::Deserialize(R"({"actors":[],"settings":[{"key":"k","actorId":"nobody","value":"v"}]})");
            }),
            "Failed to insert row: FOREIGN KEY constraint failed");
  EXPECT_EQ(cfg::Serialize(), before);
  EXPECT_EQ(cfg::Get(cfg::Section::Settings, "kept", ""), "1");
}

TEST_F(ConfigDocument, TextThatIsNotJsonChangesNothing) {
  cfg::Set(cfg::Section::Inventory, "n", "1", {});
  const std::string before = cfg::Serialize();
  EXPECT_THAT(ErrorOf([] { cfg::Deserialize("nope"); }), StartsWith("Failed to parse JSON data: [json.exception.parse_error"));
  EXPECT_THAT(ErrorOf([] { cfg::Deserialize(R"({"actors":[] /* no comments */})"); }),
              StartsWith("Failed to parse JSON data: "));
  // The text does not quote what the parser last read: it may be a setting's secret value.
  const std::string cut = ErrorOf([] { cfg::Deserialize(R"({"settings":[{"key":"k","value":"s3cr3t)"); });
  EXPECT_THAT(cut, StartsWith("Failed to parse JSON data: [json.exception.parse_error"));
  EXPECT_EQ(cut.find("s3cr3t"), std::string::npos) << cut;
  EXPECT_EQ(cut.find("last read"), std::string::npos) << cut;
  EXPECT_EQ(cfg::Serialize(), before);
}

TEST_F(ConfigDocument, DocumentsWithoutRowsResetToTheDefaultActors) {
  for (const char* document : {"[]", "{}", "\"text\"", "42", "null", R"({"actors":{},"settings":"x","other":[1]})"}) {
    SCOPED_TRACE(document);
    cfg::Set(cfg::Section::Settings, "k", "v", {cfg::ActorDetails::Type::Actor, "x", {"u"}});
    cfg::Set(cfg::Section::Inventory, "n", "1", {});
    cfg::Deserialize(document);
    EXPECT_EQ(cfg::Serialize(), kFresh);
  }
}

TEST_F(ConfigDocument, ActorRowsThatCannotBeStoredAreSkipped) {
  // An unknown type, a second authority and a repeated id are skipped; the defaults fill free places.
  cfg::Deserialize(R"({"actors":[{"actorId":"a","type":"boss"},{"actorId":"auth2","type":"authority"},)"
                   R"({"actorId":"auth3","type":"authority"},{"actorId":"auth2","type":"actor"},)"
                   R"({"actorId":"mvk-agent","type":"actor"}]})");
  EXPECT_EQ(cfg::Serialize(),
            R"({"actors":[{"actorId":"auth2","type":"authority"},{"actorId":"mvk-agent","type":"actor"}],)"
            R"("inventory":[],"settings":[],"users":[]})");
}

TEST_F(ConfigDocument, MalformedRowsFailWithTheJsonTypeError) {
  const std::string before = cfg::Serialize();
  EXPECT_THAT(ErrorOf([] { cfg::Deserialize(R"({"inventory":[{"name":"n","value":5}]})"); }),
              HasSubstr("type must be string, but is number"));
  EXPECT_THAT(ErrorOf([] { cfg::Deserialize(R"({"inventory":[{"name":"n"}]})"); }),
              HasSubstr("type must be string, but is null"));
  EXPECT_THAT(ErrorOf([] { cfg::Deserialize(R"({"users":[["u","mvk-agent"]]})"); }),
              HasSubstr("cannot use operator[] with a string argument with array"));
  EXPECT_EQ(cfg::Serialize(), before);
}

TEST_F(ConfigDocument, DuplicateRowsResolveToTheLastOne) {
  cfg::Deserialize(R"({"inventory":[{"name":"n","value":"1"},{"name":"n","value":"2"}],)"
                   R"("users":[{"username":"u","actorId":"mvk-agent"},{"username":"u","actorId":"mvk-authority"}]})");
  EXPECT_EQ(cfg::Serialize(),
            R"({"actors":[{"actorId":"mvk-authority","type":"authority"},{"actorId":"mvk-agent","type":"agent"}],)"
            R"("inventory":[{"name":"n","value":"2"}],"settings":[],"users":[{"actorId":"mvk-authority","username":"u"}]})");
}

// A store that held many rows and shrank keeps no free pages: later snapshots copy only what is
// there.
TEST_F(ConfigDocument, ShrinkingLoadLeavesNoFreePages) {
  std::string big = R"({"inventory":[)";
  for (int i = 0; i < 20000; ++i) big += (i ? "," : "") + std::string(R"({"name":"n)") + std::to_string(i) + R"(","value":"v"})";
  big += "]}";
  cfg::Deserialize(big);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2("file:config?mode=memory&cache=shared", &other,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_SHAREDCACHE, nullptr),
            SQLITE_OK);
  auto pragma = [&](const char* sql) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(other, sql, -1, &statement, nullptr);
    const int64_t value = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
    sqlite3_finalize(statement);
    return value;
  };
  const int64_t large = pragma("PRAGMA page_count");
  cfg::Deserialize(R"({"inventory":[{"name":"n","value":"1"}]})");
  EXPECT_EQ(pragma("PRAGMA freelist_count"), 0);
  EXPECT_LT(pragma("PRAGMA page_count") * 10, large);
  sqlite3_close_v2(other);
}

// A second connection on the store's shared-cache database holds a write lock on the inventory
// table, so the save's last table read fails after the first three succeeded.
TEST_F(ConfigDocument, SaveThatMeetsAnSqliteErrorPartwayFails) {
  cfg::Set(cfg::Section::Inventory, "n", "1", {});
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2("file:config?mode=memory&cache=shared", &other,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_SHAREDCACHE, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN; INSERT INTO inventory (name, value) VALUES ('m', '2');", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  EXPECT_THAT(ErrorOf([] { cfg::Serialize(); }),
              StartsWith("Failed to serialize db: Failed to read rows during extraction: database table is locked"));
  sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close_v2(other);
  EXPECT_THAT(cfg::Serialize(), HasSubstr(R"("inventory":[{"name":"n","value":"1"}])"));
}

// A NUL inside a text would cut it in the database: every write refuses it, and a document that
// holds one is not loaded at all.
TEST_F(ConfigDocument, TextsHoldingANulAreRefused) {
  using namespace std::string_literals;
  const cfg::ActorDetails authority{};
  cfg::Set(cfg::Section::Inventory, "x", "1", authority);
  const std::string before = cfg::Serialize();
  struct {
    std::function<void()> call;
    std::string text;
  } cases[] = {
      {[&] { cfg::Set(cfg::Section::Inventory, "x\0y"s, "2", authority); },
       "Could not set setting: Inventory name holds a NUL character"},
      {[&] { cfg::Set(cfg::Section::Settings, "k", "v\0w"s, authority); },
       "Could not set setting: Setting value holds a NUL character"},
      {[&] { cfg::Set(cfg::Section::Settings, "k", "v", {cfg::ActorDetails::Type::Actor, "a\0b"s, {}}); },
       "Could not set setting: Actor ID holds a NUL character"},
      {[&] { cfg::Set(cfg::Section::Settings, "k", "v", {cfg::ActorDetails::Type::Actor, "x", {"u\0v"s, "u"}}); },
       "Could not set setting: Username holds a NUL character"},
      {[&] { cfg::Update(cfg::Section::Inventory, {{"a", "1"}, {"x\0z"s, "3"}}, false, authority); },
       "Could not update settings: Inventory name holds a NUL character"},
      {[&] { cfg::Deserialize(R"({"inventory":[{"name":"a","value":"1"},{"name":"x\u0000y","value":"2"}]})"); },
       "Failed to insert row: name holds a NUL character"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(ErrorOf(c.call), HasSubstr(c.text)) << c.text;
    EXPECT_EQ(cfg::Serialize(), before) << c.text;
  }
  // A lookup does not match the text cut at the NUL.
  EXPECT_FALSE(cfg::Get(cfg::Section::Inventory, "x\0y"s, "").has_value());
}

// Text that is not UTF-8 never reaches the database, so the save keeps working.
TEST_F(ConfigDocument, WritesOfTextThatIsNotUtf8AreRefused) {
  const std::string bad = "a\xFF";
  const cfg::ActorDetails authority{};
  EXPECT_EQ(ErrorOf([&] { cfg::Set(cfg::Section::Settings, "k", bad, authority); }),
            "Could not set setting: Setting value is not valid UTF-8");
  EXPECT_EQ(ErrorOf([&] { cfg::Set(cfg::Section::Settings, bad, "v", authority); }),
            "Could not set setting: Setting key is not valid UTF-8");
  EXPECT_EQ(ErrorOf([&] { cfg::Set(cfg::Section::Inventory, "n", "\xC0\xAF", authority); }),
            "Could not set setting: Inventory value is not valid UTF-8");
  EXPECT_EQ(ErrorOf([&] {
              cfg::Set(cfg::Section::Settings, "k", "v", {cfg::ActorDetails::Type::Actor, bad, {}});
            }),
            "Could not set setting: Actor ID is not valid UTF-8");
  EXPECT_EQ(ErrorOf([&] {
              cfg::Set(cfg::Section::Settings, "k", "v", {cfg::ActorDetails::Type::Actor, "x", {"u", bad}});
            }),
            "Could not set setting: Username is not valid UTF-8");
  EXPECT_EQ(ErrorOf([&] { cfg::UpdateAgentActorId("\xED\xA0\x80"); }), "Actor ID is not valid UTF-8");
  EXPECT_EQ(ErrorOf([&] { cfg::Update(cfg::Section::Inventory, {{"a", "1"}, {"b", bad}}, false, authority); }),
            "Could not update settings: Inventory value is not valid UTF-8");
  EXPECT_EQ(cfg::Serialize(), kFresh);
}
