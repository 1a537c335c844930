/*
 * Pins the wire bytes of the telemetry messages, so that a changed field number, type or presence
 * rule shows up as a different hex string. Messages are filled through their setters, serialized
 * by Bytes, turned into text by Hex and compared with a literal in a table of Case rows. Scalar
 * values sit in wrapper messages, which lets a zero or empty value be told apart from one that was
 * not set.
 */
#include <gtest/gtest.h>

#include "../../src/telemetry/schema.h"

#include <cstdint>
#include <limits>
#include <string>

namespace schema = mvk::event::telemetry;

namespace {

// Gives two upper-case digits for each byte with single spaces between, the form of the expected
// literals; no bytes give an empty string.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a byte such as 0x96 held in a signed char would be negative, and
  // the shift below would index before the digits.
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

std::string Bytes(const google::protobuf::MessageLite& message) {
  std::string out;
  // A failed serialization marks the test as failed but does not stop it, because a fatal
  // assertion cannot be used in a function that returns a value.
  EXPECT_TRUE(message.SerializeToString(&out));
  return out;
}

// One table row: the name is printed on a mismatch, and serialized holds raw bytes while expected
// holds their hex text.
struct Case {
  const char* name;
  std::string serialized;
  const char* expected;
};

// Each event built the way the queue builds it: wrappers on the heap, owned by their parent.
template <typename Wrapper, typename Value>
Wrapper* Wrap(Value value) {
  // The raw pointer must go to a set_allocated_ or AddAllocated call, which takes ownership and
  // frees it with the parent. A stack object there would be freed wrongly.
  auto* wrapper = new Wrapper;
  wrapper->set_value(value);
  return wrapper;
}

schema::TelemetryEvent Event(schema::TelemetryType type, const std::string& payload) {
  schema::TelemetryEvent event;
  event.set_type(type);
  event.set_allocated_payload(Wrap<google::protobuf::BytesValue>(payload));
  return event;
}

TEST(TelemetrySchema, EventEnvelopeAndReport) {
  schema::Report empty_report;
  empty_report.set_precision(schema::TIMESTAMP_PRECISION_SECONDS);
  empty_report.set_allocated_timestamp(Wrap<google::protobuf::Int64Value>(int64_t{150}));
  empty_report.set_allocated_install_uuid(Wrap<google::protobuf::StringValue>("u"));

  // A deep copy, so the events added next do not reach empty_report, which is serialized on its
  // own below.
  schema::Report report = empty_report;
  *report.add_events() = Event(schema::TELEMETRY_TYPE_EXCEPTION_EVENT, "abc");
  *report.add_events() = Event(schema::TELEMETRY_TYPE_UNSPECIFIED, "");

  schema::Report unset_precision;
  unset_precision.set_allocated_timestamp(Wrap<google::protobuf::Int64Value>(int64_t{0}));

  // A tag is the field number times 8 plus the wire type: 08 is field 1 as a varint, 12 is field 2
  // with a length. The timestamp 150 becomes 96 01, its low seven bits first with the continuation
  // bit set. A plain enum of 0 is left out, while a wrapper holding 0 or "" still leaves its tag
  // and a zero length, as in 12 00.
  const Case cases[] = {
      {"exception event", Bytes(Event(schema::TELEMETRY_TYPE_EXCEPTION_EVENT, "abc")), "08 07 12 05 0A 03 61 62 63"},
      {"type 0 and empty payload", Bytes(Event(schema::TELEMETRY_TYPE_UNSPECIFIED, "")), "12 00"},
      {"nothing set", Bytes(schema::TelemetryEvent()), ""},
      {"report without events", Bytes(empty_report), "08 01 12 03 08 96 01 1A 03 0A 01 75"},
      {"report with events", Bytes(report),
       "08 01 12 03 08 96 01 1A 03 0A 01 75 22 09 08 07 12 05 0A 03 61 62 63 22 02 12 00"},
      {"precision 0, timestamp 0", Bytes(unset_precision), "12 00"},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(c.serialized), c.expected) << c.name;
}

TEST(TelemetrySchema, EventMessages) {
  using google::protobuf::Int32Value;
  using google::protobuf::Int64Value;
  using google::protobuf::StringValue;
  using google::protobuf::UInt64Value;

  // Set in descending order: the output is still in ascending field order.
  schema::Exception exception;
  exception.set_allocated_message(Wrap<StringValue>("m"));
  // The zero is dropped inside the wrapper but the wrapper itself is present, so 2A 00 is written.
  exception.set_allocated_code(Wrap<Int64Value>(int64_t{0}));
  exception.set_allocated_version(Wrap<StringValue>("v"));
  exception.set_allocated_component(Wrap<StringValue>("c"));
  exception.set_precision(schema::TIMESTAMP_PRECISION_MILLISECONDS);
  exception.set_allocated_timestamp(Wrap<Int64Value>(int64_t{1}));

  schema::Exception seconds_exception;
  // Setting the zero enum value writes nothing, so only the code field appears in the expected
  // bytes.
  seconds_exception.set_precision(schema::TIMESTAMP_PRECISION_UNSPECIFIED);
  seconds_exception.set_allocated_code(Wrap<Int64Value>(int64_t{0}));

  schema::KeyValuePair pair;
  pair.set_allocated_timestamp(Wrap<Int64Value>(int64_t{1}));
  pair.set_allocated_key(Wrap<StringValue>("k"));
  pair.set_allocated_value(Wrap<StringValue>(""));

  schema::Version version;
  version.set_allocated_timestamp(Wrap<Int64Value>(int64_t{2}));
  version.set_allocated_name(Wrap<StringValue>("n"));
  version.set_allocated_version(Wrap<StringValue>("7"));

  schema::Performance performance;
  performance.set_allocated_timestamp(Wrap<Int64Value>(int64_t{1}));
  performance.set_allocated_name(Wrap<StringValue>("p"));
  // A negative varint takes ten bytes, so the wrapper's length is 0B: one tag byte plus ten.
  performance.set_allocated_value_1(Wrap<Int64Value>(int64_t{-1}));
  performance.set_allocated_value_2(Wrap<Int64Value>(int64_t{0}));
  // 300 is 2 * 128 + 44, which gives AC (44 with the continuation bit) and then 02.
  performance.set_allocated_value_3(Wrap<Int64Value>(int64_t{300}));
  // The largest unsigned value has the same 64 bits as -1, so both fields carry identical payload
  // bytes.
  performance.set_allocated_value_4(Wrap<UInt64Value>(std::numeric_limits<uint64_t>::max()));
  performance.set_allocated_value_5(Wrap<UInt64Value>(uint64_t{0}));

  // On the heap because start takes it over below and deletes it; it must not be deleted here.
  auto* endpoint = new schema::EndpointIdentifier;
  endpoint->set_allocated_install_uuid(Wrap<StringValue>("i"));
  endpoint->set_allocated_os_name(Wrap<StringValue>("o"));
  endpoint->set_allocated_os_version(Wrap<StringValue>("1"));
  endpoint->set_allocated_os_uid(Wrap<StringValue>("d"));
  endpoint->set_allocated_arch(Wrap<StringValue>("a"));
  endpoint->set_allocated_hostname(Wrap<StringValue>("h"));
  endpoint->mutable_mac_addresses()->AddAllocated(Wrap<StringValue>("m1"));
  // An empty element of a repeated field is kept as 3A 00, so the number of addresses survives.
  endpoint->mutable_mac_addresses()->AddAllocated(Wrap<StringValue>(""));
  endpoint->set_allocated_agent_uuid(Wrap<StringValue>("g"));
  schema::Start start;
  start.set_allocated_timestamp(Wrap<Int64Value>(int64_t{1}));
  start.set_allocated_second_timestamp(Wrap<Int64Value>(int64_t{2}));
  start.set_allocated_value(Wrap<Int64Value>(int64_t{3}));
  // A negative int32 is sign-extended to 64 bits before encoding, so it takes ten bytes just like
  // an int64.
  start.set_allocated_int_value(Wrap<Int32Value>(int32_t{-1}));
  start.set_allocated_endpoint(endpoint);

  schema::State state;
  state.set_allocated_timestamp(Wrap<Int64Value>(int64_t{1}));
  state.set_allocated_name(Wrap<StringValue>("s"));
  state.set_allocated_value(Wrap<Int32Value>(int32_t{0}));

  schema::Stop stop;
  stop.set_allocated_timestamp(Wrap<Int64Value>(int64_t{1}));
  stop.set_allocated_second_timestamp(Wrap<Int64Value>(int64_t{2}));
  stop.set_allocated_name(Wrap<StringValue>("x"));

  schema::Uptime uptime;
  uptime.set_allocated_timestamp(Wrap<Int64Value>(int64_t{1}));
  uptime.set_allocated_second_timestamp(Wrap<Int64Value>(int64_t{2}));
  uptime.set_allocated_name(Wrap<StringValue>("u"));
  // 127 is the largest value that fits in one varint byte.
  uptime.set_allocated_value(Wrap<Int32Value>(int32_t{127}));

  const Case cases[] = {
      {"exception", Bytes(exception), "0A 02 08 01 10 02 1A 03 0A 01 63 22 03 0A 01 76 2A 00 32 03 0A 01 6D"},
      {"exception with precision 0", Bytes(seconds_exception), "2A 00"},
      {"key-value pair", Bytes(pair), "0A 02 08 01 12 03 0A 01 6B 1A 00"},
      {"version", Bytes(version), "0A 02 08 02 12 03 0A 01 6E 1A 03 0A 01 37"},
      {"performance", Bytes(performance),
       "0A 02 08 01 12 03 0A 01 70 1A 0B 08 FF FF FF FF FF FF FF FF FF 01 22 00 2A 03 08 AC 02 "
       "32 0B 08 FF FF FF FF FF FF FF FF FF 01 3A 00"},
      {"start", Bytes(start),
       "0A 02 08 01 12 02 08 02 1A 02 08 03 22 0B 08 FF FF FF FF FF FF FF FF FF 01 "
       "2A 2B 0A 03 0A 01 69 12 03 0A 01 6F 1A 03 0A 01 31 22 03 0A 01 64 2A 03 0A 01 61 32 03 0A 01 68 "
       "3A 04 0A 02 6D 31 3A 00 42 03 0A 01 67"},
      {"state", Bytes(state), "0A 02 08 01 12 03 0A 01 73 1A 00"},
      {"stop", Bytes(stop), "0A 02 08 01 12 02 08 02 1A 03 0A 01 78"},
      {"uptime", Bytes(uptime), "0A 02 08 01 12 02 08 02 1A 03 0A 01 75 22 02 08 7F"},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(c.serialized), c.expected) << c.name;
}

// Metadata travels as field 16 (two-byte tag) after every other field, and only when present.
TEST(TelemetrySchema, MetadataIsFieldSixteen) {
  // Takes each message by value, so the temporaries can be modified. Calling mutable_metadata is
  // enough to make the field present, even though nothing is set in it.
  auto with_metadata = [](auto message) {
    message.mutable_timestamp()->set_value(1);
    message.mutable_metadata();
    return Bytes(message);
  };
  // Field 16 with a length gives the tag 16 * 8 + 2 = 130, which no longer fits in seven bits and
  // becomes 82 01; the final 00 is the empty metadata.
  const char* expected = "0A 02 08 01 82 01 00";
  const Case cases[] = {
      {"exception", with_metadata(schema::Exception()), expected},
      {"key-value pair", with_metadata(schema::KeyValuePair()), expected},
      {"version", with_metadata(schema::Version()), expected},
      {"performance", with_metadata(schema::Performance()), expected},
      {"start", with_metadata(schema::Start()), expected},
      {"state", with_metadata(schema::State()), expected},
      {"stop", with_metadata(schema::Stop()), expected},
      {"uptime", with_metadata(schema::Uptime()), expected},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(c.serialized), c.expected) << c.name;

  schema::Metadata metadata;
  // Filled from the highest field down, yet written in ascending order; value_2 is only touched
  // and therefore appears as 12 00.
  metadata.mutable_value_8()->set_value("z");
  metadata.mutable_timestamp()->set_seconds(5);
  metadata.mutable_value_2();
  EXPECT_EQ(Hex(Bytes(metadata)), "0A 02 08 05 12 00 42 03 0A 01 7A");

  schema::Exception without;
  without.mutable_timestamp()->set_value(1);
  EXPECT_EQ(Hex(Bytes(without)), "0A 02 08 01");
}

}  // namespace
