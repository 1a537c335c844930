// Telemetry events, the endpoint identifier and reports against a loopback endpoint that records
// each request's headers and body.
#include <gtest/gtest.h>
#include <mvktest/error_of.h>
#include <mvktest/loopback_http.h>
#include <mvktest/rest_state.h>

#include <mvkfl/rest/proxy.h>
#include <mvkfl/telemetry/telemetry.h>
#include <mvkfl/util/exception.h>
#include <mvkfl/uuid/uuid.h>
#include <mvkfl/testing/reset.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>
#include <thread>

#include "telemetry/schema.h"
#include "telemetry/state.h"

namespace mvkfl::telemetry {
namespace {

namespace pb = mvk::event::telemetry;

// Takes the whole queue in one swap under its lock, so the caller owns the events and the queue is
// left empty. SetUp uses it to drop leftovers, the tests to inspect what was queued.
std::vector<detail::QueuedEvent> Drain() {
  auto& t = detail::TheTelemetry();
  std::lock_guard lock(t.queueLock);
  std::vector<detail::QueuedEvent> events;
  events.swap(t.queue);
  return events;
}

// Lets a test compare an error's text without naming the exception's own type.
constexpr auto Failure = &mvktest::ErrorOf<std::exception>;

// The queue and the identifier belong to the process, so without this clean-up a test would see
// the events and identity of the one before it.
class TelemetryTest : public ::testing::Test {
 protected:
  // The identifier is set once per process in a host; each test starts without one.
  void SetUp() override {
    Drain();
    detail::TheTelemetry().identifier.reset();
    mvkfl::test_hooks::ResetIdentifiers();
  }
  mvktest::TempDir state{"mvktelemetry", true};
};

TEST(TelemetryTypes, TimeConversionAndTextValidation) {
  // Times come in ticks of 100 ns, 10000000 to the second. The fraction is cut off, not rounded:
  // 123.9999999 s gives 123.
  EXPECT_EQ(detail::ConvertTime(123 * 10000000LL + 9999999, detail::TimePrecision::Seconds), 123);
  // -1.5 s gives -1, so cutting goes toward zero and not down to -2.
  EXPECT_EQ(detail::ConvertTime(-15000000, detail::TimePrecision::Seconds), -1);
  EXPECT_EQ(detail::ConvertTime(25000, detail::TimePrecision::Milliseconds), 2);
  EXPECT_EQ(detail::ConvertTime(3, detail::TimePrecision::Nanoseconds), 300);
  EXPECT_EQ(Failure([] { detail::ConvertTime(1, static_cast<detail::TimePrecision>(9)); }),
            "Unknown time precision conversion requested: 9");
  // The index is where decoding stopped: at a wrong byte, or behind a complete sequence whose code
  // point is refused. Code point 55296 is the surrogate U+D800, and 1114112 is one past U+10FFFF.
  // The explicit lengths keep the text behind an embedded null.
  const std::pair<std::string, std::string> refused[] = {
      {std::string("a\xC3\x28", 3), "Invalid UTF8 found at index=2, err=Invalid UTF8 multibyte char"},
      {std::string("ab\xE2\x82", 4), "Invalid UTF8 found at index=4, err=Multibyte escape goes beyond end of string"},
      {std::string("\xC0\x80", 2), "Invalid UTF8 found at index=2, err=Invalid UTF8: code_point=0, cp_byte_count=2"},
      {std::string("\xED\xA0\x80", 3),
       "Invalid UTF8 found at index=3, err=Invalid UTF8: code_point=55296, cp_byte_count=3"},
      {std::string("a\0b", 3), "Invalid UTF8 found at index=1, err=Unexpected null character found"},
      {std::string("\xFF", 1), "Invalid UTF8 found at index=0, err=Invalid UTF8 found"},
      {std::string("\xF4\x90\x80\x80", 4),
       "Invalid UTF8 found at index=4, err=Invalid UTF8: code_point=1114112, cp_byte_count=4"},
  };
  // The init-capture gives the lambda a variable of its own, because C++17 does not let a lambda
  // capture a structured binding by name.
  for (const auto& [text, message] : refused)
    EXPECT_EQ(Failure([&input = text] { detail::ValidateUtf8(input); }), message);
  EXPECT_EQ(detail::ValidateUtf8("caf\xC3\xA9 \xF0\x9F\x98\x80"), "caf\xC3\xA9 \xF0\x9F\x98\x80");
}

TEST_F(TelemetryTest, EventsAreQueuedAsTheirMessages) {
  // 42 seconds and 9999999 ticks: the message below carries 42, which is the 2A in its bytes.
  ASSERT_TRUE(QueueEvent(KeyValuePair{42 * 10000000LL + 9999999, "k", ""}));
  // 7 is no known precision. The event is still queued, with its time passed on unconverted and
  // the precision left unspecified.
  ASSERT_TRUE(QueueEvent(Exception{1234, 7, "comp", "1.0", 0, "msg"}));
  // The form with a type number and ready bytes; an empty payload still counts as an event.
  ASSERT_TRUE(QueueEvent(5, ""));
  EXPECT_FALSE(QueueEvent(State{0, std::string("a\xC3\x28", 3), 1})) << "a refused text queues nothing";
  const auto events = Drain();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, 8);
  // Field 1 {value 42}, field 2 {value "k"}, field 3 present and empty.
  EXPECT_EQ(events[0].bytes, std::string("\x0A\x02\x08\x2A\x12\x03\x0A\x01k\x1A\x00", 11));
  pb::Exception exception;
  ASSERT_TRUE(exception.ParseFromString(events[1].bytes));
  EXPECT_EQ(exception.timestamp().value(), 1234);
  EXPECT_EQ(exception.precision(), pb::TIMESTAMP_PRECISION_UNSPECIFIED);
  // Byte 10 is the tag of field 2 as a varint, 2 * 8 + 0. None of the texts used here contains
  // that byte.
  EXPECT_EQ(events[1].bytes.find('\x10'), std::string::npos) << "no field 2 for an unknown precision";
  EXPECT_TRUE(exception.has_code()) << "a zero is still written";
  EXPECT_EQ(events[2].type, 5);
  EXPECT_EQ(events[2].bytes, "");
}

TEST_F(TelemetryTest, EveryFieldIsWrittenEvenWhenZeroOrEmpty) {
  ASSERT_TRUE(QueueEvent(Exception{}));
  ASSERT_TRUE(QueueEvent(KeyValuePair{}));
  ASSERT_TRUE(QueueEvent(Performance{}));
  ASSERT_TRUE(QueueEvent(Start{0, 0, 0, 0, EndpointIdent{"", "", "", "", "", "", {"00-11"}, ""}}));
  ASSERT_TRUE(QueueEvent(State{}));
  ASSERT_TRUE(QueueEvent(Stop{}));
  ASSERT_TRUE(QueueEvent(Uptime{}));
  ASSERT_TRUE(QueueEvent(Version{}));
  const auto events = Drain();
  ASSERT_EQ(events.size(), 8u);
  // The type numbers in queue order, which need not follow the order of the names: Exception is 7
  // and Start is 1.
  EXPECT_EQ((std::vector<int>{events[0].type, events[1].type, events[2].type, events[3].type, events[4].type,
                              events[5].type, events[6].type, events[7].type}),
            (std::vector<int>{7, 8, 6, 1, 3, 2, 4, 5}));
  pb::Exception e;
  ASSERT_TRUE(e.ParseFromString(events[0].bytes));
  // Presence is checked rather than value, since a field that was left out would also read back as
  // zero or empty.
  EXPECT_TRUE(e.has_timestamp() && e.has_component() && e.has_version() && e.has_code() && e.has_message());
  EXPECT_EQ(e.precision(), pb::TIMESTAMP_PRECISION_SECONDS);
  pb::Performance p;
  ASSERT_TRUE(p.ParseFromString(events[2].bytes));
  EXPECT_TRUE(p.has_timestamp() && p.has_name() && p.has_value_1() && p.has_value_2() && p.has_value_3() &&
              p.has_value_4() && p.has_value_5());
  pb::Start start;
  ASSERT_TRUE(start.ParseFromString(events[3].bytes));
  EXPECT_TRUE(start.has_timestamp() && start.has_second_timestamp() && start.has_value() && start.has_int_value());
  EXPECT_TRUE(start.endpoint().has_install_uuid() && start.endpoint().has_hostname() && start.endpoint().has_agent_uuid());
  EXPECT_EQ(start.endpoint().mac_addresses(0).value(), "00-11");
  pb::Uptime uptime;
  ASSERT_TRUE(uptime.ParseFromString(events[6].bytes));
  EXPECT_TRUE(uptime.has_timestamp() && uptime.has_second_timestamp() && uptime.has_name() && uptime.has_value());
  // Field 16 of a length-delimited type has the tag 16 * 8 + 2 = 130, which is the two varint
  // bytes 82 01.
  for (const auto& event : events) EXPECT_EQ(event.bytes.find(std::string("\x82\x01", 2)), std::string::npos)
      << "no metadata (field 16)";
}

TEST_F(TelemetryTest, EndpointIdentifier) {
  // The agent's id is stored inside the endpoint identifier, so there is nowhere to put it until
  // one is set.
  EXPECT_FALSE(SetMorvikUID("x"));
  EXPECT_EQ(Failure([] { GetEndpointIdentifier(); }), "Telemetry endpoint identifier not set");
  // Texts every report carries as they are must be UTF-8: refused, nothing is set.
  EXPECT_EQ(Failure([] { SetEndpointIdentifier(EndpointIdent{"inst\xff", "os", "1", "uid", "x86-64", "", {}, ""}); }),
            "Invalid UTF8 found at index=4, err=Invalid UTF8 found");
  EXPECT_EQ(Failure([] {
              SetEndpointIdentifier(EndpointIdent{"install", "os", "1", "uid", "x86-64", "", {"00:11", "\xc3("}, ""});
            }).rfind("Invalid UTF8 found at index=", 0),
            0u);
  // Checked again after both refusals: a bad text, even in the second MAC address, must leave no
  // half-set identifier.
  EXPECT_EQ(Failure([] { GetEndpointIdentifier(); }), "Telemetry endpoint identifier not set");
  // An Install value that is there but empty is replaced and written.
  uuid::Uuids::GetInstance().Set(uuid::Uuid::Install, "");
  const EndpointIdent minimal = CreateEndpointIdentifier(IdentifierType::Minimal);
  // The pattern asks for a random UUID: version digit 4, and a variant digit of 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(minimal.installUuid,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << minimal.installUuid;
  EXPECT_EQ(uuid::Uuids::GetInstance().Get(uuid::Uuid::Install), minimal.installUuid);
  EXPECT_TRUE(minimal.hostname.empty());
  EXPECT_TRUE(minimal.macAddresses.empty());
  EXPECT_EQ(CreateEndpointIdentifier(IdentifierType::Full).hostname, "") << "the first identifier stays";
  // Returns false instead of throwing: a second identifier does not replace the first, and the
  // checks below still see the first one's install id.
  EXPECT_FALSE(SetEndpointIdentifier(EndpointIdent{}));
  EXPECT_TRUE(SetMorvikUID("agent-1"));
  EXPECT_FALSE(SetMorvikUID("agent-2"));
  EXPECT_EQ(GetEndpointIdentifier().agentUuid, "agent-1");
  EXPECT_EQ(GetInstallUuid(), minimal.installUuid);
}

// Adds a loopback server whose answers a test can change while it runs. URLs and token are set for
// each test because they would otherwise carry over from the last one.
class ReportTest : public TelemetryTest {
 protected:
  void SetUp() override {
    TelemetryTest::SetUp();
    // The answers file has to exist before the server is started with its path.
    Answer("/auth", 200);
    Answer("/anon", 200);
    auto options = mvktest::LoopbackHttp::Options();
    options.answers = folder / "answers.json";
    server = std::make_unique<mvktest::LoopbackHttp>(options);
    SetURL(Type::Authorized, "");
    SetURL(Type::Anonymous, "");
    SetOAuthToken("t0ken");
  }
  // Rewrites the whole file from the map, so the other paths keep their answers. The temporary
  // ofstream closes at the end of the statement, so the file is complete before the next request.
  void Answer(const std::string& path, int status) {
    answers[path] = {{"status", status}, {"body", ""}};
    std::ofstream(folder / "answers.json") << answers.dump();
  }
  // Index counts the recorded requests from 0, whichever path they went to; at() throws if there
  // was no such request.
  pb::Report Sent(size_t index) const {
    pb::Report report;
    EXPECT_TRUE(report.ParseFromString(server->Requests().at(index).body));
    return report;
  }
  std::vector<int> Types(const pb::Report& report) const {
    std::vector<int> types;
    for (const auto& e : report.events()) types.push_back(e.type());
    return types;
  }
  // The payload names its type, so a test can tell that type and payload stayed together.
  void QueueTypes(const std::vector<int>& types) {
    for (int type : types) QueueEvent(type, "payload" + std::to_string(type));
  }

  mvktest::FreshRest fresh;
  mvktest::TempDir folder{"mvkreport"};
  nlohmann::json answers = nlohmann::json::object();
  // Declared after folder and so destroyed before it: the server is gone before its answers file
  // is.
  std::unique_ptr<mvktest::LoopbackHttp> server;
};

TEST_F(ReportTest, AuthorizedThenAnonymous) {
  // Neither URL: everything drained is dropped.
  QueueTypes({1, 2, 3});
  // "true" means empty: both URLs are missing, while the token was set in SetUp. The three events
  // are gone although nothing was sent.
  EXPECT_EQ(Failure([] { SendReports(); }),
            "Failed to send telemetry report - dropped events 3: URLs and/or token empty: url 1: true, url 2: true, "
            "token: false");
  EXPECT_TRUE(Drain().empty());
  // No identifier: the report cannot be built.
  SetURL(Type::Authorized, server->Url("/auth"));
  EXPECT_EQ(Failure([] { SendReports(); }), "Telemetry endpoint identifier not set");
  ASSERT_TRUE(SetEndpointIdentifier(EndpointIdent{"install-1", "os", "1", "uid", "x86-64", "", {}, ""}));

  // Authorized, accepted: every event, the bearer token, the protobuf content type.
  QueueTypes({1, 6, 8});
  SendReports();
  const auto head = server->Requests().back().head;
  EXPECT_NE(head.find("Authorization: Bearer t0ken\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: application/x-protobuf\r\n"), std::string::npos) << head;
  // Index 0, because the two failed calls above did not reach the server.
  pb::Report report = Sent(0);
  EXPECT_EQ(report.precision(), pb::TIMESTAMP_PRECISION_SECONDS);
  EXPECT_EQ(report.install_uuid().value(), "install-1");
  EXPECT_EQ(Types(report), (std::vector<int>{1, 6, 8}));
  EXPECT_EQ(report.events(1).payload().value(), "payload6");

  // Authorized refused, anonymous accepted: only 7, 1, 3 and 2 go, in the partition's order.
  Answer("/auth", 401);
  SetURL(Type::Anonymous, server->Url("/anon"));
  QueueTypes({1, 6, 8, 2, 3});
  SendReports();
  EXPECT_EQ(server->Requests().back().head.find("Authorization"), std::string::npos);
  // Request 1 was the refused authorized one and request 2 is the anonymous one. Types 6 and 8 are
  // held back, and 3 now comes before 2 although it was queued after it.
  EXPECT_EQ(Types(Sent(2)), (std::vector<int>{1, 3, 2}));
  auto queued = Drain();
  // The only thing left is a report about the refusal itself, queued for a later call; the
  // held-back events 6 and 8 are not queued again.
  ASSERT_EQ(queued.size(), 1u);
  pb::Exception self;
  ASSERT_TRUE(self.ParseFromString(queued[0].bytes));
  EXPECT_EQ(self.message().value().rfind("Failed to send authorized report: Request failed with response 401", 0), 0u);
  EXPECT_EQ(self.component().value(), "mvkfl::telemetry");

  // Both refused: two self-reports and the whole summary.
  Answer("/anon", 500);
  QueueTypes({1, 2, 3});
  const std::string failure = Failure([] { SendReports(); });
  EXPECT_EQ(failure.rfind("Failed to send telemetry report - dropped events 3: URLs and/or token empty: url 1: false, "
                          "url 2: false, token: false, Authorized: Request failed with response 401",
                          0),
            0u)
      << failure;
  EXPECT_NE(failure.find(", Anonymous: Request failed with response 500"), std::string::npos) << failure;
  // One self-report for each refused request; the three dropped events do not return.
  EXPECT_EQ(Drain().size(), 2u);

  // Events queued while a report is on its way wait for the next call.
  answers["/auth"] = {{"status", 200}, {"body", ""}, {"delay", 0.5}};
  // Written by hand because Answer sets no delay.
  std::ofstream(folder / "answers.json") << answers.dump();
  // An exception leaving this thread would end the whole program, so this request has to be one
  // the server accepts.
  std::thread sender([] { SendReports(); });
  // 200 ms into an answer delayed by 500 ms: the sender has taken its events by then and is still
  // waiting for the response.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  QueueTypes({4, 5});
  sender.join();
  EXPECT_EQ(Drain().size(), 2u);

  // An empty queue: the report has fields 1 to 3 only.
  Answer("/auth", 200);
  // An empty queue does not skip the request: a report that only identifies the sender still goes
  // out.
  SendReports();
  EXPECT_EQ(Sent(server->Requests().size() - 1).events_size(), 0);
  EXPECT_EQ(Failure([] { SetURL(static_cast<Type>(2), "u"); }), "Invalid telemetry type used to set url: 2 -> 'u'");
}

}  // namespace
}  // namespace mvkfl::telemetry
