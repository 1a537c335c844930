// Subscriptions, read counts, the deprecated subscription calls and actor type texts.
#include "config_test_util.h"
#include "../temp_folder.h"

#include <mvkfl/config/config.h>
#include <mvkfl/log/log.h>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <thread>

namespace cfg = mvkfl::config;
using config_test::ErrorOf;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using Type = cfg::ActorDetails::Type;

namespace {

// Exercises change notification end to end: subscriptions are registered, a Set on the same thread
// triggers them, and the recorded calls, read counts or log records are compared with the expected
// ones. Callbacks made by Record share a vector local to the test, so one exact list shows which
// callbacks ran, in which order, and that no other recorder did. Set delivers before it returns,
// so the tests check results straight after it without waiting. The last test stands apart and
// converts actor types to text and back without touching the store.
const cfg::ActorDetails kAuthority{};

// Keeps a reference to calls but its own copy of name, so the vector must outlive every
// notification while the name may be a temporary. A change of "k" in settings recorded under
// "first" becomes "first:s/k"; any section other than Settings gets "i/".
cfg::SubscriptionCallback Record(std::vector<std::string>& calls, const std::string& name) {
  return [&calls, name](cfg::Section section, const std::string& key) {
    calls.push_back(name + ":" + (section == cfg::Section::Settings ? "s/" : "i/") + key);
  };
}

}  // namespace

// The tests compare absolute ids and the complete read count map, which works only if ids,
// subscriptions and counts start over for each test.
class ConfigSubscription : public config_test::FreshStore {};

TEST_F(ConfigSubscription, IdsOrderAndUnsubscribe) {
  std::vector<std::string> calls;
  // An empty key or a null callback is refused with id 0. Neither refusal uses up an id, so the
  // first accepted subscription below still gets 1.
  EXPECT_EQ(cfg::Subscribe(cfg::Section::Settings, "", Record(calls, "x"), cfg::Action::Notify), 0u);
  EXPECT_EQ(cfg::Subscribe(cfg::Section::Settings, "k", nullptr, cfg::Action::Notify), 0u);
  const unsigned first = cfg::Subscribe(cfg::Section::Settings, "k", Record(calls, "first"), cfg::Action::Notify);
  const unsigned second = cfg::Subscribe(cfg::Section::Settings, "k", Record(calls, "second"), cfg::Action::Notify);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  // Other keys, other sections and prefixes of the key are not notified.
  cfg::Subscribe(cfg::Section::Settings, "k2", Record(calls, "other key"), cfg::Action::Notify);
  cfg::Subscribe(cfg::Section::Inventory, "k", Record(calls, "other section"), cfg::Action::Notify);
  // An unknown section value is accepted and gets a real id, yet its callback does not run for the
  // settings write below.
  EXPECT_NE(cfg::Subscribe(static_cast<cfg::Section>(7), "k", Record(calls, "never"), cfg::Action::Notify), 0u);

  cfg::Set(cfg::Section::Settings, "k", "1", kAuthority);
  // ElementsAre compares order too, so this pins delivery in order of subscription.
  EXPECT_THAT(calls, ElementsAre("first:s/k", "second:s/k"));
  calls.clear();
  EXPECT_TRUE(cfg::Unsubscribe(first));
  cfg::Set(cfg::Section::Settings, "k", "2", kAuthority);
  EXPECT_THAT(calls, ElementsAre("second:s/k"));
  // Only 0 yields false here; 4711 was never handed out and still yields true, so a true result
  // does not prove that a subscription was removed.
  EXPECT_FALSE(cfg::Unsubscribe(0));
  EXPECT_TRUE(cfg::Unsubscribe(4711));
}

TEST_F(ConfigSubscription, CallbacksRunOnTheWritersThreadWithoutLocks) {
  const auto writer = std::this_thread::get_id();
  std::vector<std::string> calls;
  // Declared before the call because the lambda captures it by reference and reads it only when it
  // runs, after the id was assigned. A copy would still hold 0, and the callback would fail to
  // unsubscribe itself.
  unsigned self = 0;
  self = cfg::Subscribe(
      cfg::Section::Settings, "k",
      [&](cfg::Section, const std::string& key) {
        EXPECT_EQ(std::this_thread::get_id(), writer);
        // Reading, writing, subscribing and unsubscribing from a callback must not deadlock.
        calls.push_back(key + "=" + cfg::Get(cfg::Section::Settings, key, "").value_or("?"));
        // Writes to another section and key, so the nested notification does not come back to this
        // callback.
        cfg::Set(cfg::Section::Inventory, "seen", key, kAuthority);
        cfg::Subscribe(cfg::Section::Settings, "k", Record(calls, "late"), cfg::Action::Notify);
        cfg::Unsubscribe(self);
      },
      cfg::Action::Notify);
  cfg::Set(cfg::Section::Settings, "k", "1", kAuthority);
  // The subscription added during the walk is called from the next notification on.
  EXPECT_THAT(calls, ElementsAre("k=1"));
  cfg::Set(cfg::Section::Settings, "k", "2", kAuthority);
  // The first callback removed itself during its only run, so just one "late" subscription exists
  // and the second write adds a single entry.
  EXPECT_THAT(calls, ElementsAre("k=1", "late:s/k"));
  EXPECT_EQ(cfg::Get(cfg::Section::Inventory, "seen", ""), "k");
}

TEST_F(ConfigSubscription, ThrowingCallbackIsSkippedAndNotCounted) {
  std::vector<std::string> calls;
  cfg::Subscribe(
      cfg::Section::Settings, "k", [](cfg::Section, const std::string&) { throw std::runtime_error("boom"); },
      cfg::Action::Notify);
  cfg::Subscribe(cfg::Section::Settings, "k", Record(calls, "next"), cfg::Action::Notify);
  cfg::Set(cfg::Section::Settings, "k", "1", kAuthority);
  EXPECT_THAT(calls, ElementsAre("next:s/k"));
  // Two callbacks were called but only the one that returned counts, giving 1. The write itself
  // adds nothing.
  EXPECT_THAT(cfg::GetReadCounts(), ElementsAre(Pair("settings/k", 1u)));
}

// "level|message" of each record in the log file.
std::vector<std::string> LogRecords(const std::string& path) {
  std::vector<std::string> records;
  // Every line must be a complete JSON object: parse throws on anything else, an empty line
  // included, and fails the test.
  std::istringstream lines(mvkfl::test::ReadAll(path));
  for (std::string line; std::getline(lines, line);) {
    const auto record = nlohmann::json::parse(line);
    records.push_back(record["level"].get<std::string>() + "|" + record["message"].get<std::string>());
  }
  return records;
}

TEST_F(ConfigSubscription, NotifyAndLogWritesOneRecordPerWalkAndFailedCallbacksAreLogged) {
  mvkfl::test::TempFolder folder;
  const std::string path = folder / "agent.log";
  mvkfl::log::Initialize(path, nullptr);
  // The modification records have level debug, so a higher threshold would drop them.
  mvkfl::log::SetGlobalSeverity(mvkfl::log::Severity::Debug);
  std::vector<std::string> calls;
  // The record is asked for by subscriptions of other keys too, and written once per walk.
  cfg::Subscribe(cfg::Section::Settings, "other", Record(calls, "o"), cfg::Action::NotifyAndLog);
  cfg::Subscribe(cfg::Section::Settings, "k", Record(calls, "k"), cfg::Action::NotifyAndLog);
  cfg::Subscribe(
      cfg::Section::Settings, "k", [](cfg::Section, const std::string&) { throw std::runtime_error("boom"); },
      cfg::Action::Notify);
  cfg::Subscribe(cfg::Section::Inventory, "n", Record(calls, "n"), cfg::Action::Notify);
  // Counts the records already present after the setup, so that only those caused by the three
  // writes are compared.
  const auto start = LogRecords(path).size();

  cfg::Set(cfg::Section::Settings, "k", "1", kAuthority);
  cfg::Set(cfg::Section::Settings, "unwatched", "1", kAuthority);
  cfg::Set(cfg::Section::Inventory, "n", "1", kAuthority);  // no logging subscription in inventory
  auto records = LogRecords(path);
  records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(start));
  // The record of the change comes before the callbacks' errors. "unwatched" has no subscriber but
  // is still logged, because logging is requested per section.
  EXPECT_THAT(records, ElementsAre("debug|Config item 'k' in section 'settings' was modified",
                                   "error|Error during callback: boom",
                                   "debug|Config item 'unwatched' in section 'settings' was modified"));
  EXPECT_THAT(calls, ElementsAre("k:s/k", "n:i/n"));
}

TEST_F(ConfigSubscription, NonStandardExceptionReachesTheWriterAfterTheWrite) {
  // An int is not a std::exception, so unlike the runtime_error above it is not swallowed but
  // leaves Set. The value is stored by then: a caller that sees this exception must not conclude
  // that the write failed.
  cfg::Subscribe(cfg::Section::Settings, "k", [](cfg::Section, const std::string&) { throw 42; }, cfg::Action::Notify);
  EXPECT_THROW(cfg::Set(cfg::Section::Settings, "k", "1", kAuthority), int);
  EXPECT_EQ(cfg::Get(cfg::Section::Settings, "k", ""), "1");
}

TEST_F(ConfigSubscription, ReadCounts) {
  std::vector<std::string> calls;
  cfg::Subscribe(cfg::Section::Inventory, "n", Record(calls, "a"), cfg::Action::Notify);
  cfg::Subscribe(cfg::Section::Inventory, "n", Record(calls, "b"), cfg::Action::Notify);
  // Reads of a missing item count too, and the user is not part of the counter's key: "u" and ""
  // add up to 2 under "settings/absent".
  cfg::Get(cfg::Section::Settings, "absent", "u");
  cfg::Get(cfg::Section::Settings, "absent", "");
  // A notification without listeners still creates the entry, with count 0.
  cfg::Set(cfg::Section::Settings, "quiet", "1", kAuthority);  // notified, nobody listens
  cfg::Set(cfg::Section::Inventory, "n", "1", kAuthority);     // two callbacks returned
  cfg::Get(cfg::Section::Inventory, "n", "");
  cfg::Get(cfg::Section::Settings, "", "");  // not counted
  // For "inventory/n", two returned callbacks plus one Get make 3.
  EXPECT_THAT(cfg::GetReadCounts(), UnorderedElementsAre(Pair("settings/absent", 2u), Pair("settings/quiet", 0u),
                                                         Pair("inventory/n", 3u)));
}

TEST_F(ConfigSubscription, DeprecatedSubscriptionsAlwaysThrow) {
  auto section = cfg::Section::Settings;
  // A valid callback, so the errors below cannot stem from a null one.
  const cfg::SubscriptionCallback callback = [](cfg::Section, const std::string&) {};
  EXPECT_EQ(ErrorOf([&] { cfg::SubscribeContains(section, "k", callback); }),
            "SubscribeContains() is deprecated. Use Subscribe() instead.");
  EXPECT_EQ(ErrorOf([&] { cfg::SubscribeEndsWith(section, "k", callback); }),
            "SubscribeEndsWith() is deprecated. Use Subscribe() instead.");
  EXPECT_EQ(ErrorOf([&] { cfg::SubscribeStartsWith(section, "k", callback); }),
            "SubscribeStartsWith() is deprecated. Use Subscribe() instead.");
  // Nothing was stored: the first real subscription still gets the first id.
  EXPECT_EQ(cfg::Subscribe(section, "k", callback, cfg::Action::Notify), 1u);
}

TEST(ConfigActorType, Texts) {
  namespace ex = cfg::ActorDetailsEx;
  EXPECT_EQ(ex::to_string(Type::Authority), "authority");
  EXPECT_EQ(ex::to_string(Type::Agent), "agent");
  EXPECT_EQ(ex::to_string(Type::Actor), "actor");
  // A value outside the enum is reported by its number.
  EXPECT_EQ(ErrorOf([] { ex::to_string(static_cast<Type>(9)); }), "Unknown actor type conversion to string: 9");
  EXPECT_EQ(ex::from_string("AGENT"), Type::Agent);
  EXPECT_EQ(ex::from_string("Authority"), Type::Authority);
  EXPECT_EQ(ex::from_string("actor"), Type::Actor);
  // The input is lowercased before it is compared, which is why "AGENT" matches and the message
  // shows "agents". The whole word must match; a known prefix is not enough.
  EXPECT_EQ(ErrorOf([] { ex::from_string("Agents"); }), "Unknown actor type conversion from string: agents");
  EXPECT_EQ(ErrorOf([] { ex::from_string(""); }), "Unknown actor type conversion from string: ");
}
