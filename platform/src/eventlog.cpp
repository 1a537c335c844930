/*
 * Answers Windows event log queries on the Security channel from the login records in wtmp.
 * EvtQuery turns the query text into a Filter, reads the whole file and keeps the matching logons
 * in a Query; EvtNext hands them out as separate Event handles, and EvtRender writes the fields
 * chosen by a RenderContext into the caller's buffer. The calls share g_handles, which lists the
 * address behind each open handle until EvtClose removes it. A caller queries, fetches, renders
 * with a context made beforehand, and closes each handle it was given.
 */
#include <win32/errors.h>
#include <win32/state.h>
#include <win32/winevt.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utmp.h>
#include <vector>

#include "accounts.h"
#include "system_files.h"
#include "security.h"
#include "wide_text.h"

namespace {

constexpr uint64_t kEpochDifference = 116444736000000000ull;  // 1601 to 1970 in 100 ns
constexpr uint32_t kLogonEvent = 4624;
constexpr uint32_t kInteractive = 2;
constexpr uint32_t kNetwork = 3;
const std::string kSystemSid = "S-1-5-18";
const std::string kNullSid = "S-1-0-0";

// One login record in event terms: fileTime counts 100 ns ticks since 1601, and target is the
// binary SID of the account that logged on.
struct LogonEvent {
  uint64_t fileTime = 0;
  uint32_t logonType = 0;
  std::vector<uint8_t> target;
};

enum class Field { None, TimeCreated, SubjectUserSid, TargetUserSid, LogonType };

// The common base lets EvtClose delete an object of unknown type, and lets Lookup test the type
// with dynamic_cast.
struct Object {
  virtual ~Object() = default;
};

// The events are a snapshot taken by EvtQuery; next is the index of the first one not yet handed
// out, and lock guards it against concurrent EvtNext calls.
struct Query final : Object {
  std::mutex lock;
  std::vector<LogonEvent> events;
  size_t next = 0;
};

struct Event final : Object {
  LogonEvent data;
};

// One entry per requested path, in the caller's order, because EvtRender fills its value array by
// the same index.
struct RenderContext final : Object {
  std::vector<Field> fields;
};

// Live handles, so that a stale or foreign handle fails instead of being used.
std::mutex g_handlesLock;
std::unordered_set<const Object*> g_handles;

// The parameter converts any derived object to Object* first, so the handle holds the base address
// that Lookup and EvtClose cast back to.
EVT_HANDLE Register(Object* object) {
  std::lock_guard<std::mutex> guard(g_handlesLock);
  g_handles.insert(object);
  return reinterpret_cast<EVT_HANDLE>(object);
}

// Gives null for a handle that is not registered and also for one of another type, such as a Query
// passed where an Event is expected.
template <typename T>
T* Lookup(EVT_HANDLE handle) {
  auto* object = reinterpret_cast<Object*>(handle);
  {
    std::lock_guard<std::mutex> guard(g_handlesLock);
    // Membership is tested by address alone, before the pointer is dereferenced, since a closed
    // handle points to freed memory.
    if (g_handles.count(object) == 0) return nullptr;
  }
  return dynamic_cast<T*>(object);
}

// The filter of a query: which event id, how far back (milliseconds), which logon types.
struct Filter {
  // An empty list, or a window without a value, places no restriction.
  std::vector<uint32_t> eventIds;
  std::optional<uint64_t> windowMs;
  std::vector<uint32_t> logonTypes;
};

// Collects the number that directly follows each occurrence of key: "EventID=1orEventID=2" with
// key "EventID=" gives 1 and 2. An occurrence without digits is passed over.
std::vector<uint64_t> NumbersAfter(const std::string& text, const std::string& key) {
  std::vector<uint64_t> numbers;
  for (size_t p = text.find(key); p != std::string::npos; p = text.find(key, p + 1)) {
    const size_t q = p + key.size();
    size_t end = q;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    // At most 18 digits are accepted, which always fit in 64 bits, so strtoull cannot overflow.
    if (end > q && end - q <= 18) numbers.push_back(std::strtoull(text.substr(q, end - q).c_str(), nullptr, 10));
  }
  return numbers;
}

bool Balanced(const std::string& xpath) {
  int square = 0, round = 0;
  for (char c : xpath) {
    square += c == '[' ? 1 : c == ']' ? -1 : 0;
    round += c == '(' ? 1 : c == ')' ? -1 : 0;
    // A count below zero means a bracket closes before it opens, so "][" fails although its totals
    // cancel out.
    if (square < 0 || round < 0) return false;
  }
  return square == 0 && round == 0;
}

std::string Unescape(std::string text) {
  // The ampersand entity comes last so that text is decoded once: "&amp;lt;" becomes "&lt;" and
  // not "<".
  const std::pair<const char*, const char*> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities)
    for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + 1))
      text.replace(p, std::strlen(from), to);
  return text;
}

bool IsSecurity(std::string channel) {
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  for (char& c : channel) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return channel == "security";
}

// Reads the XPath out of a QueryList (one Select of the Security channel) or takes the text as
// the XPath itself. Sets the last error and returns false when the query cannot be served.
bool ParseQuery(const std::string& channel, const std::string& text, Filter* filter) {
  std::string xpath = text;
  const size_t start = text.find_first_not_of(" \t\r\n");
  if (start != std::string::npos && text.compare(start, 10, "<QueryList") == 0) {
    // Each search runs only if the one before it succeeded; otherwise npos is passed along, so the
    // single test of close covers a missing tag at any step.
    const size_t select = text.find("<Select");
    const size_t open = select == std::string::npos ? select : text.find('>', select);
    const size_t close = open == std::string::npos ? open : text.find("</Select>", open);
    if (close == std::string::npos) {
      SetLastError(ERROR_EVT_INVALID_QUERY);
      return false;
    }
    const std::string head = text.substr(select, open - select);
    const size_t path = head.find("Path=\"");
    // The Path attribute of the Select overrides the channel given to EvtQuery, which counts only
    // when the attribute is absent.
    const std::string selectChannel =
        path == std::string::npos ? channel : head.substr(path + 6, head.find('"', path + 6) - path - 6);
    if (!IsSecurity(selectChannel)) {
      SetLastError(ERROR_EVT_CHANNEL_NOT_FOUND);
      return false;
    }
    xpath = Unescape(text.substr(open + 1, close - open - 1));
  } else if (!IsSecurity(channel)) {
    SetLastError(ERROR_EVT_CHANNEL_NOT_FOUND);
    return false;
  }
  // The path must begin with "*" or "Event" after leading blanks; blank text is an invalid query.
  const size_t first = xpath.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || (xpath[first] != '*' && xpath.compare(first, 5, "Event") != 0) ||
      !Balanced(xpath)) {
    SetLastError(ERROR_EVT_INVALID_QUERY);
    return false;
  }
  // Blanks go before the searches below, whose keys contain none: "EventID = 4624" has to become
  // "EventID=4624" to be found.
  xpath.erase(std::remove_if(xpath.begin(), xpath.end(), [](unsigned char c) { return std::isspace(c); }), xpath.end());
  // For "*[System[EventID=4624 and TimeCreated[timediff(@SystemTime) <= 86400000]]]" this yields
  // event id 4624 and a window of 86400000 ms, one day. "(Data=2 or Data=3)" would add logon types
  // 2 and 3.
  for (uint64_t id : NumbersAfter(xpath, "EventID=")) filter->eventIds.push_back(static_cast<uint32_t>(id));
  const std::vector<uint64_t> window = NumbersAfter(xpath, "timediff(@SystemTime)<=");
  if (!window.empty()) filter->windowMs = window.front();
  for (uint64_t type : NumbersAfter(xpath, "Data=")) filter->logonTypes.push_back(static_cast<uint32_t>(type));
  return true;
}

// A utmp field that fills its array has no terminating zero, so the length is bounded by the array
// size.
std::string FixedText(const char* text, size_t size) { return std::string(text, ::strnlen(text, size)); }

// Appends the matching logons in file order, or reversed on request. A missing file gives an empty
// result, while any other read error fails the call with the last error set.
bool ReadLogons(const Filter& filter, bool reverse, std::vector<LogonEvent>* events) {
  const bool wantLogons = filter.eventIds.empty() || std::count(filter.eventIds.begin(), filter.eventIds.end(), kLogonEvent);
  const char* env = std::getenv("MVK_WTMP_FILE");
  // The environment variable replaces the system path only when it is set and not empty.
  const char* path = env != nullptr && *env != '\0' ? env : _PATH_WTMP;
  std::vector<struct utmp> records;
  if (const int err = win32::detail::ReadLoginRecords(path, &records); err != 0 && err != ENOENT) {
    win32::set_last_error_from_errno(err);
    return false;
  }  // no wtmp: no logons recorded
  // Tested after the read, so an unreadable file is reported even for a query that asks only for
  // other event ids.
  if (!wantLogons) return true;

  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // Caches the SID per user name, because the same accounts tend to recur in the file and each new
  // name costs an account lookup.
  std::unordered_map<std::string, std::vector<uint8_t>> sids;
  for (const struct utmp& r : records) {
    if (r.ut_type != USER_PROCESS) continue;
    const int64_t micros = static_cast<int64_t>(r.ut_tv.tv_sec) * 1000000 + r.ut_tv.tv_usec;
    const int64_t age = now - micros;  // negative for a record from the future: always inside
    // The age is cut to whole milliseconds: with a window of 1000, an age of 1000999 microseconds
    // counts as 1000 and stays in.
    if (filter.windowMs && age > 0 && static_cast<uint64_t>(age) / 1000 > *filter.windowMs) continue;
    const std::string host = FixedText(r.ut_host, sizeof(r.ut_host));
    const uint32_t type = host.empty() || host[0] == ':' ? kInteractive : kNetwork;  // ":0" is a local display
    if (!filter.logonTypes.empty() && !std::count(filter.logonTypes.begin(), filter.logonTypes.end(), type)) continue;
    const std::string user = FixedText(r.ut_user, sizeof(r.ut_user));
    auto sid = sids.find(user);
    if (sid == sids.end()) {
      std::string text = win32::detail::SidOfAccountName(user);
      // A name that yields no SID, such as an account deleted since, is reported with the null
      // SID, so the logon is still listed.
      sid = sids.emplace(user, win32::detail::SidFromString(text.empty() ? kNullSid : text)).first;
    }
    // Ten ticks per microsecond, then the shift to 1601: one second after 1970 becomes 10000000 +
    // 116444736000000000.
    events->push_back({static_cast<uint64_t>(micros * 10 + static_cast<int64_t>(kEpochDifference)), type, sid->second});
  }
  if (reverse) std::reverse(events->begin(), events->end());
  return true;
}

// Compared in UTF-16: a render context is made for every event, so no conversion per path.
enum Field FieldOf(const char16_t* text) {
  std::u16string path;
  // Spaces are dropped and double quotes become single ones, so Data[@Name = "LogonType"] matches
  // the form compared below. Letter case still has to match.
  for (; *text != u'\0'; ++text)
    if (*text != u' ') path += *text == u'"' ? u'\'' : *text;
  if (path == u"Event/System/TimeCreated/@SystemTime") return Field::TimeCreated;
  if (path == u"Event/EventData/Data[@Name='SubjectUserSid']") return Field::SubjectUserSid;
  if (path == u"Event/EventData/Data[@Name='TargetUserSid']") return Field::TargetUserSid;
  if (path == u"Event/EventData/Data[@Name='LogonType']") return Field::LogonType;
  // An unknown path is no error; it keeps its place in the context and EvtRender gives it a null
  // value.
  return Field::None;
}

}  // namespace

// All reading is done here, so logons recorded after this call do not show up in the result set.
// The caller owns the returned handle; on failure it is null and the last error is set.
EVT_HANDLE WINAPI EvtQuery(EVT_HANDLE Session, LPCWSTR Path, LPCWSTR Query, DWORD Flags) {
  if (Session != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);  // remote sessions
    return nullptr;
  }
  if (Flags & EvtQueryFilePath) {
    SetLastError(ERROR_NOT_SUPPORTED);  // exported log files
    return nullptr;
  }
  const std::string channel = win32::detail::NarrowText(Path);
  // No query text means "*", which selects everything; below, an empty channel name means
  // Security.
  const std::string text = Query == nullptr ? std::string("*") : win32::detail::NarrowText(Query);
  Filter filter;
  if (!ParseQuery(channel.empty() ? "Security" : channel, text, &filter)) return nullptr;
  // The parameter Query hides the type of that name, hence the leading colons.
  auto query = std::make_unique<::Query>();
  if (!ReadLogons(filter, (Flags & EvtQueryReverseDirection) != 0, &query->events)) return nullptr;
  return Register(query.release());
}

// With five events and room for two, successive calls return 2, 2 and 1 events, then fail with
// ERROR_NO_MORE_ITEMS. A partly filled array is a success.
BOOL WINAPI EvtNext(EVT_HANDLE ResultSet, DWORD EventsSize, PEVT_HANDLE Events, DWORD, DWORD Flags,
                    PDWORD Returned) {
  auto* query = Lookup<::Query>(ResultSet);
  if (query == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (EventsSize == 0 || Events == nullptr || Returned == nullptr || Flags != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(query->lock);
  *Returned = 0;
  while (*Returned < EventsSize && query->next < query->events.size()) {
    auto event = std::make_unique<Event>();
    // The event gets its own copy of the data, so it stays usable after the query handle is
    // closed.
    event->data = query->events[query->next++];
    Events[(*Returned)++] = Register(event.release());
  }
  if (*Returned == 0) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  return TRUE;
}

EVT_HANDLE WINAPI EvtCreateRenderContext(DWORD ValuePathsCount, LPCWSTR* ValuePaths, DWORD Flags) {
  if (Flags != EvtRenderContextValues) {
    SetLastError(ERROR_NOT_SUPPORTED);  // system and user contexts
    return nullptr;
  }
  if (ValuePathsCount == 0 || ValuePaths == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto context = std::make_unique<RenderContext>();
  for (DWORD i = 0; i < ValuePathsCount; ++i) {
    if (ValuePaths[i] == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      // The unfinished context is freed by its unique_ptr; it was never registered, so no handle
      // to it exists.
      return nullptr;
    }
    context->fields.push_back(FieldOf(ValuePaths[i]));
  }
  return Register(context.release());
}

// Fills the buffer with one EVT_VARIANT per field, followed by the SIDs those variants point to.
// Both output counts are set before the size check, so a caller can pass size 0, read the needed
// size and call again.
BOOL WINAPI EvtRender(EVT_HANDLE Context, EVT_HANDLE Fragment, DWORD Flags, DWORD BufferSize, PVOID Buffer,
                      PDWORD BufferUsed, PDWORD PropertyCount) {
  if (Flags != EvtRenderEventValues) {
    SetLastError(ERROR_NOT_SUPPORTED);  // XML and bookmarks
    return FALSE;
  }
  auto* context = Lookup<RenderContext>(Context);
  auto* event = Lookup<Event>(Fragment);
  if (context == nullptr || event == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (BufferUsed == nullptr || PropertyCount == nullptr || (BufferSize != 0 && Buffer == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Each event reports the system account as its subject, so this SID is built once and shared.
  static const std::vector<uint8_t> kSubject = win32::detail::SidFromString(kSystemSid);
  const size_t count = context->fields.size();
  // SIDs are rounded up to 8 bytes, and putSid must advance by the same rule or it would overrun
  // this total. With 16-byte variants, a time and a 28-byte target SID need 2 * 16 + 32 = 64
  // bytes.
  size_t needed = count * sizeof(EVT_VARIANT);
  for (enum Field f : context->fields) {
    if (f == Field::SubjectUserSid) needed += (kSubject.size() + 7) & ~size_t{7};
    if (f == Field::TargetUserSid) needed += (event->data.target.size() + 7) & ~size_t{7};
  }
  *BufferUsed = static_cast<DWORD>(needed);
  *PropertyCount = static_cast<DWORD>(count);
  if (BufferSize < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memset(Buffer, 0, needed);
  auto* values = static_cast<EVT_VARIANT*>(Buffer);
  auto* data = static_cast<uint8_t*>(Buffer) + count * sizeof(EVT_VARIANT);
  auto putSid = [&data](EVT_VARIANT* v, const std::vector<uint8_t>& sid) {
    std::memcpy(data, sid.data(), sid.size());
    // The value points into the caller's own buffer, so it is valid only while that buffer stays
    // in place.
    v->SidVal = data;
    v->Type = EvtVarTypeSid;
    data += (sid.size() + 7) & ~size_t{7};
  };
  for (size_t i = 0; i < count; ++i) {
    EVT_VARIANT* v = &values[i];
    switch (context->fields[i]) {
      case Field::TimeCreated:
        v->FileTimeVal = event->data.fileTime;
        v->Type = EvtVarTypeFileTime;
        break;
      case Field::SubjectUserSid: putSid(v, kSubject); break;
      case Field::TargetUserSid: putSid(v, event->data.target); break;
      case Field::LogonType:
        v->UInt32Val = event->data.logonType;
        v->Type = EvtVarTypeUInt32;
        break;
      case Field::None: v->Type = EvtVarTypeNull; break;
    }
  }
  return TRUE;
}

// Accepts handles of all kinds. Closing a query does not close the events fetched from it.
BOOL WINAPI EvtClose(EVT_HANDLE Object) {
  auto* object = reinterpret_cast<::Object*>(Object);
  {
    std::lock_guard<std::mutex> guard(g_handlesLock);
    // The erase under the lock decides who deletes: a second close of the same handle finds
    // nothing and fails without touching the object.
    if (g_handles.erase(object) == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
  delete object;
  return TRUE;
}
