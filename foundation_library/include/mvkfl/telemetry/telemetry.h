// Telemetry: events queued as serialized protobuf messages, and the reports that carry them.
#pragma once

#include <mvkfl/export.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mvkfl::telemetry {

// Times are 100 ns ticks since 1970 unless a record says otherwise.
struct Exception {
  int64_t timestamp = 0;  // in the unit that precision names
  int32_t precision = 0;  // 0 seconds, 1 milliseconds, 2 nanoseconds
  std::string component;
  std::string version;
  int64_t code = 0;
  std::string message;
};

struct KeyValuePair {
  int64_t time = 0;
  std::string key;
  std::string value;
};

struct Performance {
  int64_t time = 0;
  std::string name;
  int64_t value1 = 0, value2 = 0, value3 = 0;
  uint64_t value4 = 0, value5 = 0;
};

struct EndpointIdent {
  std::string installUuid;
  std::string osName;
  std::string osVersion;
  std::string osUid;
  std::string arch;
  std::string hostname;
  std::vector<std::string> macAddresses;
  std::string agentUuid;
};

struct Start {
  int64_t time = 0;
  int64_t secondTime = 0;
  int64_t value = 0;
  int32_t intValue = 0;
  EndpointIdent endpoint;
};

struct State {
  int64_t time = 0;
  std::string name;
  int32_t value = 0;
};

struct Stop {
  int64_t time = 0;
  int64_t secondTime = 0;
  std::string name;
};

struct Uptime {
  int64_t time = 0;
  int64_t secondTime = 0;
  std::string name;
  int32_t value = 0;
};

struct Version {
  int64_t time = 0;
  std::string name;
  std::string version;
};

enum class IdentifierType : int32_t { Minimal = 0, Full = 1 };
enum class Type : int32_t { Anonymous = 0, Authorized = 1 };

// True when queued; a refused record is logged as a warning. Never throw.
MVKFL_API bool QueueEvent(const Exception& event);
MVKFL_API bool QueueEvent(const KeyValuePair& event);
MVKFL_API bool QueueEvent(const Performance& event);
MVKFL_API bool QueueEvent(const Start& event);
MVKFL_API bool QueueEvent(const State& event);
MVKFL_API bool QueueEvent(const Stop& event);
MVKFL_API bool QueueEvent(const Uptime& event);
MVKFL_API bool QueueEvent(const Version& event);
// Bytes the host serialized itself; always queued.
MVKFL_API bool QueueEvent(int type, const std::string& bytes);

MVKFL_API EndpointIdent CreateEndpointIdentifier(IdentifierType type);
MVKFL_API EndpointIdent GetEndpointIdentifier();
MVKFL_API bool SetEndpointIdentifier(const EndpointIdent& identifier);
MVKFL_API bool SetMorvikUID(const std::string& uid);

MVKFL_API void SetURL(Type type, const std::string& url);
MVKFL_API void SetOAuthToken(const std::string& token);
// Drains the queue into one report; throws mvkfl::util::Exception when neither URL accepted it.
MVKFL_API void SendReports();

MVKFL_API std::string GetInstallUuid();

namespace detail {

enum class TimePrecision : int32_t { Seconds = 0, Milliseconds = 1, Nanoseconds = 2 };

MVKFL_API int64_t ConvertTime(int64_t ticks, TimePrecision precision);
// The text when it is UTF-8 without a zero byte; throws otherwise (and logs the bytes).
MVKFL_API const std::string& ValidateUtf8(const std::string& text);

}  // namespace detail

}  // namespace mvkfl::telemetry
