/*
 * Runs the event log calls against a wtmp file that the test writes itself and names in
 * MVK_WTMP_FILE. WriteRecords fills the file, EvtQuery selects logon events from it, and ReadAll
 * fetches them in batches and renders five values of each into plain structs for comparison. The
 * variable is set before EvtQuery, and the query handle stays open until ReadAll has drained it. A
 * second test covers a missing file, a handle closed twice, and channels or query texts that must
 * be refused.
 */
#include <gtest/gtest.h>
#include <win32/errors.h>
#include <win32/winevt.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "login_records.h"
#include "test_support.h"
#include "sid_text.h"

using testing_support::LoginRecord;

namespace {

// timediff counts milliseconds: 7776000000 / 86400000 is 90 days, so a record 91 days old falls
// outside. The less-than sign is escaped because the query is XML.
constexpr const char16_t* kLogons =
    u"<QueryList><Query Id=\"0\" Path=\"Security\"><Select Path=\"Security\">Event[System[(EventID=4624) and "
    u"TimeCreated[timediff(@SystemTime) &lt;= 7776000000]]][EventData[Data[@Name = 'LogonType'] and (Data=2 or "
    u"Data=3 or Data=7 or Data=10 or Data=11)]]</Select></Query></QueryList>";

// The order here fixes the index of each rendered value in ReadAll. The last path names a field
// that no event has, to show how an absent value is rendered.
const char16_t* kPaths[] = {u"Event/System/TimeCreated/@SystemTime", u"Event/EventData/Data[@Name='SubjectUserSid']",
                            u"Event/EventData/Data[@Name='TargetUserSid']", u"Event/EventData/Data[@Name='LogonType']",
                            u"Event/EventData/Data[@Name='Nothing']"};

struct Rendered {
  // Counted in units of 100 nanoseconds since 1601.
  uint64_t fileTime;
  std::string subject;
  std::string target;
  uint32_t type;
  DWORD lastType;
};

// Drains the query and closes each event handle it receives, but leaves the query itself to the
// caller. The loop ends at the first EvtNext that returns false, and the last error must then say
// that there are no more items.
std::vector<Rendered> ReadAll(EVT_HANDLE query, DWORD batch) {
  EVT_HANDLE context = EvtCreateRenderContext(5, kPaths, EvtRenderContextValues);
  EXPECT_NE(context, nullptr);
  std::vector<Rendered> out;
  std::vector<EVT_HANDLE> events(batch);
  DWORD returned = 0;
  while (EvtNext(query, batch, events.data(), INFINITE, 0, &returned)) {
    EXPECT_LE(returned, batch);
    for (DWORD i = 0; i < returned; ++i) {
      DWORD used = 0, count = 0;
      // A call without a buffer fails but reports the bytes needed, which gives the size for the
      // second call.
      EXPECT_FALSE(EvtRender(context, events[i], EvtRenderEventValues, 0, nullptr, &used, &count));
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
      EXPECT_EQ(count, 5u);
      std::vector<unsigned char> buffer(used);
      EXPECT_TRUE(EvtRender(context, events[i], EvtRenderEventValues, used, buffer.data(), &used, &count));
      const auto* v = reinterpret_cast<const EVT_VARIANT*>(buffer.data());
      EXPECT_EQ(v[0].Type, static_cast<DWORD>(EvtVarTypeFileTime));
      EXPECT_EQ(v[1].Type, static_cast<DWORD>(EvtVarTypeSid));
      EXPECT_EQ(v[3].Type, static_cast<DWORD>(EvtVarTypeUInt32));
      // A SID value may point into buffer, so it is turned into text before buffer goes out of
      // scope.
      out.push_back({v[0].FileTimeVal, testing_support::SidText(v[1].SidVal), testing_support::SidText(v[2].SidVal),
                     v[3].UInt32Val, v[4].Type});
      EXPECT_TRUE(EvtClose(events[i]));
    }
  }
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  EvtClose(context);
  return out;
}

}  // namespace

TEST(EventLog, LogonEventsOfWtmpNewestFirst) {
  test::TempDir dir;
  const std::string wtmp = dir / "wtmp";
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const int64_t day = 86400;
  testing_support::WriteRecords(wtmp, {
                                          {USER_PROCESS, 10, "tty1", "daemon", "", now - 91 * day, 0},  // too old
                                          {BOOT_TIME, 0, "~", "reboot", "", now - 5 * day, 0},
                                          {USER_PROCESS, 11, "tty1", "daemon", "", now - 3 * day, 250000},
                                          {DEAD_PROCESS, 11, "tty1", "", "", now - 3 * day + 60, 0},
                                          {USER_PROCESS, 12, "pts/0", "nobody", "192.0.2.7", now - 2 * day, 0},
                                          {USER_PROCESS, 13, ":0", "nobody", ":0", now - day, 0},
                                          {USER_PROCESS, 14, "pts/1", "no-such-user-x", "h", now - 60, 0},
                                      });
  ::setenv("MVK_WTMP_FILE", wtmp.c_str(), 1);

  EVT_HANDLE query = EvtQuery(nullptr, u"Security", kLogons, EvtQueryChannelPath | EvtQueryReverseDirection);
  ASSERT_NE(query, nullptr) << GetLastError();
  // A batch of 2 against 4 matching events forces more than one EvtNext call.
  const std::vector<Rendered> events = ReadAll(query, 2);
  EXPECT_TRUE(EvtClose(query));

  const uint64_t epoch = 116444736000000000ull;
  ASSERT_EQ(events.size(), 4u);
  // Newest first, the reverse of the order in the file. A record with a remote host gives type 3,
  // one from a tty or a local display type 2. An unknown user becomes S-1-0-0; the others are
  // S-1-22-1 plus the uid, which relies on nobody being 65534 and daemon being 1.
  const struct {
    std::string target;
    uint32_t type;
    int64_t seconds;
  } expected[] = {{"S-1-0-0", 3, now - 60},
                  {"S-1-22-1-65534", 2, now - day},
                  {"S-1-22-1-65534", 3, now - 2 * day},
                  {"S-1-22-1-1", 2, now - 3 * day}};
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].subject, "S-1-5-18");
    EXPECT_EQ(events[i].target, expected[i].target) << i;
    EXPECT_EQ(events[i].type, expected[i].type) << i;
    EXPECT_EQ(events[i].lastType, static_cast<DWORD>(EvtVarTypeNull));
  }
  // The 250000 microseconds of this record are 2500000 units on top of the whole seconds.
  EXPECT_EQ(events[3].fileTime, static_cast<uint64_t>(now - 3 * day) * 10000000 + 2500000 + epoch);
}

TEST(EventLog, QueryFailures) {
  test::TempDir dir;
  const std::string wtmp = dir / "wtmp";
  ::setenv("MVK_WTMP_FILE", wtmp.c_str(), 1);

  // No wtmp: a query without events.
  EVT_HANDLE query = EvtQuery(nullptr, u"Security", kLogons, EvtQueryChannelPath);
  ASSERT_NE(query, nullptr);
  EVT_HANDLE event = nullptr;
  // Starts at a non-zero value, so the check below proves that a failing EvtNext writes 0.
  DWORD returned = 7;
  EXPECT_FALSE(EvtNext(query, 1, &event, INFINITE, 0, &returned));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  EXPECT_EQ(returned, 0u);
  EXPECT_TRUE(EvtClose(query));
  EXPECT_FALSE(EvtClose(query));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  const struct {
    const char16_t* channel;
    const char16_t* text;
    DWORD error;
  } cases[] = {
      {u"Application", u"*[System[(EventID=4624)]]", ERROR_EVT_CHANNEL_NOT_FOUND},
      {u"Security", u"<QueryList><Query Id=\"0\"><Select Path=\"System\">*</Select></Query></QueryList>",
       ERROR_EVT_CHANNEL_NOT_FOUND},
      {u"Security", u"<QueryList><Query Id=\"0\">", ERROR_EVT_INVALID_QUERY},
      {u"Security", u"*[System[(EventID=4624)]", ERROR_EVT_INVALID_QUERY},
      {u"Security", u"garbage", ERROR_EVT_INVALID_QUERY},
  };
  // The second row has a good channel argument but selects from another channel inside the XML, so
  // both places are covered.
  for (const auto& c : cases) {
    EXPECT_EQ(EvtQuery(nullptr, c.channel, c.text, EvtQueryChannelPath), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
}
