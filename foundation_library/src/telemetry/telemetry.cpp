#include <mvkfl/log/log.h>
#include <mvkfl/rest/client.h>
#include <mvkfl/telemetry/telemetry.h>
#include <mvkfl/util/exception.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fmt/format.h>
#include <mutex>

#include "telemetry/schema.h"
#include "telemetry/state.h"

namespace mvkfl::telemetry {

namespace pb = mvk::event::telemetry;
using detail::ConvertTime;
using detail::TimePrecision;
using detail::ValidateUtf8;

namespace detail {

Telemetry& TheTelemetry() {
  // Built on the first call; the language makes that safe when several threads arrive at once.
  static Telemetry telemetry;
  return telemetry;
}

void Append(int type, std::string&& bytes) {
  Telemetry& t = TheTelemetry();
  QueuedEvent event{type, std::move(bytes)};
  std::lock_guard lock(t.queueLock);
  t.queue.push_back(std::move(event));
}

}  // namespace detail

namespace {

constexpr char kSource[] = "src/telemetry/telemetry";
// The type numbers of the Exception, Start, State and Stop events, matching those passed to Queue
// below.
const std::array<int32_t, 4> kAnonymousTypes = {7, 1, 3, 2};

int64_t Seconds(int64_t ticks) { return ConvertTime(ticks, TimePrecision::Seconds); }

// Current time in ticks of 100 nanoseconds, 10,000,000 to the second, counted from the system
// clock's epoch. This is the unit ConvertTime expects.
int64_t NowTicks() {
  return std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

pb::TimestampPrecision ToPrecision(int32_t precision) {
  switch (precision) {
    case 0: return pb::TIMESTAMP_PRECISION_SECONDS;
    case 1: return pb::TIMESTAMP_PRECISION_MILLISECONDS;
    case 2: return pb::TIMESTAMP_PRECISION_NANOSECONDS;
    default: return pb::TIMESTAMP_PRECISION_UNSPECIFIED;
  }
}

template <typename Message>
bool Queue(int type, const char* format, const std::function<void(Message&)>& fill) {
  try {
    Message message;
    fill(message);
    detail::Append(type, message.SerializeAsString());
    return true;
  } catch (const std::exception& e) {
    log::Write(log::Severity::Warning, fmt::format(fmt::runtime(format), e.what()));
    return false;
  }
}

// ValidateUtf8 returns its argument or throws, so it can wrap each value in place, and bad text
// stops the whole event.
void Fill(pb::EndpointIdentifier& m, const EndpointIdent& id) {
  m.mutable_install_uuid()->set_value(ValidateUtf8(id.installUuid));
  m.mutable_os_name()->set_value(ValidateUtf8(id.osName));
  m.mutable_os_version()->set_value(ValidateUtf8(id.osVersion));
  m.mutable_os_uid()->set_value(ValidateUtf8(id.osUid));
  m.mutable_arch()->set_value(ValidateUtf8(id.arch));
  m.mutable_hostname()->set_value(ValidateUtf8(id.hostname));
  for (const auto& mac : id.macAddresses) m.add_mac_addresses()->set_value(mac);
  m.mutable_agent_uuid()->set_value(ValidateUtf8(id.agentUuid));
}

// Reports only whether each setting is empty, which keeps the token itself out of the error text.
std::string Summary(const std::string& anonymous, const std::string& authorized, const std::string& token) {
  return fmt::format("URLs and/or token empty: url 1: {}, url 2: {}, token: {}", anonymous.empty(), authorized.empty(),
                     token.empty());
}

// The copy is made while the shared lock is held, so the caller can use it during a slow request
// without blocking the setters.
std::string Read(std::shared_mutex& lock, const std::string& text) {
  std::shared_lock guard(lock);
  return text;
}

// Throws if no endpoint identifier has been set, since GetEndpointIdentifier does.
std::string BuildReport(const std::vector<detail::QueuedEvent>& events) {
  const EndpointIdent id = GetEndpointIdentifier();
  pb::Report report;
  report.set_precision(pb::TIMESTAMP_PRECISION_SECONDS);
  report.mutable_timestamp()->set_value(Seconds(NowTicks()));
  report.mutable_install_uuid()->set_value(id.installUuid);
  for (const auto& event : events) {
    pb::TelemetryEvent* e = report.add_events();
    e->set_type(static_cast<pb::TelemetryType>(event.type));
    // The payload is already a serialized message; the receiver needs the type beside it to know
    // how to parse it.
    e->mutable_payload()->set_value(event.bytes);
  }
  return report.SerializeAsString();
}

// The failure text of a report, or nothing when it was accepted.
std::optional<std::string> Post(const std::string& url, const std::string& body, const std::string* token) {
  rest::Config config(rest::ContentType("application/x-protobuf"), rest::Body(body));
  // A null token means the request goes out without a Bearer header.
  if (token != nullptr) config.Set(rest::Bearer(*token));
  const rest::Response response = rest::client::Post(url, config);
  if (rest::ResponseEx::IsSuccessful(response)) return std::nullopt;
  return rest::ResponseEx::Error(response);
}

// Queues an Exception event about a failed send. It lands in the shared queue, not in the batch
// being sent, so it goes out with a later SendReports.
void SelfReport(const std::string& message) {
  Exception event;
  event.timestamp = Seconds(NowTicks());
  // Precision 0 stands for seconds, matching the timestamp set above.
  event.precision = 0;
  event.component = "mvkfl::telemetry";
  event.version = "7.4.3";
  event.code = 0;
  event.message = message;
  QueueEvent(event);
}

}  // namespace

bool QueueEvent(int type, const std::string& bytes) {
  detail::Append(type, std::string(bytes));
  return true;
}

bool QueueEvent(const Exception& e) {
  return Queue<pb::Exception>(7, "Failed to queue Exception event: {}", [&](pb::Exception& m) {
    // Stored as given, with the precision saying which unit it is in; the other events convert
    // their ticks to seconds.
    m.mutable_timestamp()->set_value(e.timestamp);
    m.set_precision(ToPrecision(e.precision));
    m.mutable_component()->set_value(ValidateUtf8(e.component));
    m.mutable_version()->set_value(ValidateUtf8(e.version));
    m.mutable_code()->set_value(e.code);
    m.mutable_message()->set_value(ValidateUtf8(e.message));
  });
}

bool QueueEvent(const KeyValuePair& e) {
  return Queue<pb::KeyValuePair>(8, "Failed to queue KeyValuePair event: {}", [&](pb::KeyValuePair& m) {
    m.mutable_timestamp()->set_value(Seconds(e.time));
    m.mutable_key()->set_value(ValidateUtf8(e.key));
    m.mutable_value()->set_value(ValidateUtf8(e.value));
  });
}

bool QueueEvent(const Performance& e) {
  return Queue<pb::Performance>(6, "Failed to queue Performance event: {}", [&](pb::Performance& m) {
    m.mutable_timestamp()->set_value(Seconds(e.time));
    m.mutable_name()->set_value(ValidateUtf8(e.name));
    m.mutable_value_1()->set_value(e.value1);
    m.mutable_value_2()->set_value(e.value2);
    m.mutable_value_3()->set_value(e.value3);
    m.mutable_value_4()->set_value(e.value4);
    m.mutable_value_5()->set_value(e.value5);
  });
}

bool QueueEvent(const Start& e) {
  return Queue<pb::Start>(1, "Failed to queue Start event: {}", [&](pb::Start& m) {
    m.mutable_timestamp()->set_value(Seconds(e.time));
    m.mutable_second_timestamp()->set_value(Seconds(e.secondTime));
    m.mutable_value()->set_value(e.value);
    m.mutable_int_value()->set_value(e.intValue);
    // The endpoint comes from the event itself, not from the stored identifier.
    Fill(*m.mutable_endpoint(), e.endpoint);
  });
}

bool QueueEvent(const State& e) {
  return Queue<pb::State>(3, "Failed to queue State event: {}", [&](pb::State& m) {
    m.mutable_timestamp()->set_value(Seconds(e.time));
    m.mutable_name()->set_value(ValidateUtf8(e.name));
    m.mutable_value()->set_value(e.value);
  });
}

bool QueueEvent(const Stop& e) {
  return Queue<pb::Stop>(2, "Failed to queue Stop event: {}", [&](pb::Stop& m) {
    m.mutable_timestamp()->set_value(Seconds(e.time));
    m.mutable_second_timestamp()->set_value(Seconds(e.secondTime));
    m.mutable_name()->set_value(ValidateUtf8(e.name));
  });
}

bool QueueEvent(const Uptime& e) {
  return Queue<pb::Uptime>(4, "Failed to queue Uptime event: {}", [&](pb::Uptime& m) {
    m.mutable_timestamp()->set_value(Seconds(e.time));
    m.mutable_second_timestamp()->set_value(Seconds(e.secondTime));
    m.mutable_name()->set_value(ValidateUtf8(e.name));
    m.mutable_value()->set_value(e.value);
  });
}

bool QueueEvent(const Version& e) {
  return Queue<pb::Version>(5, "Failed to queue Version event: {}", [&](pb::Version& m) {
    m.mutable_timestamp()->set_value(Seconds(e.time));
    m.mutable_name()->set_value(ValidateUtf8(e.name));
    m.mutable_version()->set_value(ValidateUtf8(e.version));
  });
}

// An empty URL switches that route off, because SendReports skips it. A type that is neither of
// the two throws and changes nothing.
void SetURL(Type type, const std::string& url) {
  auto& t = detail::TheTelemetry();
  if (type == Type::Anonymous) {
    std::unique_lock lock(t.anonymousLock);
    t.anonymousUrl = url;
  } else if (type == Type::Authorized) {
    std::unique_lock lock(t.authorizedLock);
    t.authorizedUrl = url;
  } else {
    throw util::Exception(
        fmt::format("Invalid telemetry type used to set url: {} -> '{}'", static_cast<int32_t>(type), url), kSource,
        __LINE__);
  }
}

void SetOAuthToken(const std::string& token) {
  auto& t = detail::TheTelemetry();
  std::unique_lock lock(t.tokenLock);
  t.token = token;
}

void SendReports() {
  auto& t = detail::TheTelemetry();
  std::vector<detail::QueuedEvent> drained;
  {
    std::lock_guard lock(t.queueLock);
    drained.swap(t.queue);
  }
  const std::string token = Read(t.tokenLock, t.token);
  std::string summary = Summary(Read(t.anonymousLock, t.anonymousUrl), Read(t.authorizedLock, t.authorizedUrl), token);

  if (const std::string url = Read(t.authorizedLock, t.authorizedUrl); !url.empty()) {
    const auto failure = Post(url, BuildReport(drained), &token);
    if (!failure) return;
    summary += fmt::format(", Authorized: {}", *failure);
    SelfReport(fmt::format("Failed to send authorized report: {}", *failure));
  }
  if (const std::string url = Read(t.anonymousLock, t.anonymousUrl); !url.empty()) {
    // The events an anonymous report may carry, as an unstable partition leaves them in front.
    const auto member = [](const detail::QueuedEvent& e) {
      return std::find(kAnonymousTypes.begin(), kAnonymousTypes.end(), e.type) != kAnonymousTypes.end();
    };
    auto first = drained.begin(), last = drained.end();
    while (true) {
      while (first != last && member(*first)) ++first;
      if (first == last) break;
      --last;
      while (first != last && !member(*last)) --last;
      if (first == last) break;
      std::iter_swap(first, last);
      ++first;
    }
    const std::vector<detail::QueuedEvent> anonymous(drained.begin(), first);
    const auto failure = Post(url, BuildReport(anonymous), nullptr);
    if (!failure) return;
    summary += fmt::format(", Anonymous: {}", *failure);
    SelfReport(fmt::format("Failed to send anonymous report: {}", *failure));
  }
  throw util::Exception(fmt::format("Failed to send telemetry report - dropped events {}: {}", drained.size(), summary),
                        kSource, __LINE__);
}

}  // namespace mvkfl::telemetry
