/*
 * Writes log records as one JSON object per line to a file or the console, and passes the more
 * severe ones on to a host logger. Write and WriteDupSystem go through WriteTo, which filters by
 * severity, names the component in a thread-local, quotes the message and calls the spdlog logger.
 * The main logger's sink drops repeats, and its formatter reads the component back from the
 * thread-local. Severities live in a map of texts under a shared lock, with the lowest one
 * mirrored in an atomic. Before Initialize has set the loggers, records are dropped.
 */
#include <mvkfl/log/log.h>
#include <mvkfl/os/process_mode.h>
#include <mvkfl/thread/thread.h>
#include <mvkfl/testing/reset.h>

#include "log_dup_filter.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "util/log_file.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>

namespace mvkfl::log {

namespace detail {

const std::string globalKey = "global";
// The position in this list stands for the numeric value of Severity: LevelText and Parse convert
// by index, so the order must match the enum.
const std::vector<std::string> severityNames = {"trace", "debug", "info", "warning", "error", "critical", "none"};
// None has no spdlog counterpart and is logged as trace: the main logger, set to trace, takes it,
// while the system logger, set to warn, drops it.
const std::unordered_map<Severity, spdlog::level::level_enum> severityLevels = {
    {Severity::Trace, spdlog::level::trace},       {Severity::Debug, spdlog::level::debug},
    {Severity::Info, spdlog::level::info},         {Severity::Warning, spdlog::level::warn},
    {Severity::Error, spdlog::level::err},         {Severity::Critical, spdlog::level::critical},
    {Severity::None, spdlog::level::trace},
};

// Guards severityConfig. lowestLevel is stored under it too, but read without it.
std::shared_mutex severityLock;
// Levels are kept as text and parsed at each look-up, so an unknown text stays in the map and
// reads as None.
std::unordered_map<std::string, std::string> severityConfig = {{globalKey, "info"}};

std::shared_ptr<spdlog::logger> mainLogger;
std::shared_ptr<spdlog::logger> systemLogger;
// Carries the component from WriteTo to the sink and the formatter, which therefore have to run on
// the calling thread. Empty means that the thread's name is used.
thread_local std::string componentName;

// 50 MiB (50 * 1024 * 1024). With kMaxFiles at 7 the rotation keeps the current file and up to
// seven older ones.
constexpr size_t kMaxFileSize = 52428800;
constexpr size_t kMaxFiles = 7;
constexpr std::chrono::microseconds kDuplicateWindow{30000000};
// %v stands without quotes because the message arrives as a complete JSON string; %N supplies only
// the inside of one.
const std::string kPattern = R"({"time": "%Y-%m-%d %T.%e%z", "name": "%N", "level": "%l", "message": %v})";

std::string LevelText(Severity severity) {
  const auto index = static_cast<size_t>(severity);
  // A value outside the list, a negative one included, reads as "none".
  return index < severityNames.size() ? severityNames[index] : severityNames.back();
}

std::string CurrentComponent() { return componentName.empty() ? thread::GetName() : componentName; }

// Printable ASCII without quote or backslash, what nearly every record is, needs no escaping.
bool NeedsNoEscape(const std::string& text) {
  for (const char c : text)
    if (c < 0x20 || c == '"' || c == '\\' || static_cast<unsigned char>(c) >= 0x7F) return false;
  return true;
}

// Any text as a quoted JSON string; invalid UTF-8 becomes U+FFFD. out keeps its room from one
// record to the next.
void JsonStringInto(const std::string& text, std::string& out) {
  // The replace handler matters: the default one throws on invalid UTF-8, and the record would be
  // lost.
  if (!NeedsNoEscape(text)) {
    out = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  // text must not be the same string as out, which is emptied before text is copied.
  out.clear();
  out.reserve(text.size() + 2);
  out += '"';
  out += text;
  out += '"';
}

std::string JsonString(const std::string& text) {
  std::string quoted;
  JsonStringInto(text, quoted);
  return quoted;
}

// The lowest level any entry of the severity map names: a record below it is filtered whatever
// its component, without the lock or the map. Kept by every change of the map.
std::atomic<int> lowestLevel{static_cast<int>(Severity::Info)};

}  // namespace detail

namespace {

// %N: the record's component, escaped so that the line stays valid JSON whatever a thread,
// pool or task name holds (the pattern supplies the quotes).
class component_name_flag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string component = detail::CurrentComponent();
    if (detail::NeedsNoEscape(component)) {
      dest.append(component.data(), component.data() + component.size());
      return;
    }
    const std::string quoted = detail::JsonString(component);
    // Leaves out the surrounding quotes, which kPattern already has.
    dest.append(quoted.data() + 1, quoted.data() + quoted.size() - 1);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<component_name_flag>(); }
};

// The base sink holds Mutex while it calls sink_it_, so the fields below need no lock of their
// own.
template <typename Mutex>
class component_dup_filter_sink : public spdlog::sinks::dist_sink<Mutex> {
 public:
  component_dup_filter_sink(std::chrono::microseconds window, std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks)
      : spdlog::sinks::dist_sink<Mutex>(std::move(sinks)), window_(window) {}
  ~component_dup_filter_sink() override = default;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string component = detail::CurrentComponent();
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    // The window runs from the last written record, not from the last repeat. With 30 s, the same
    // text at 0, 10, 20 and 31 s is written at 0 and again at 31, preceded by a summary that
    // counts 2.
    const bool duplicate = msg.time - lastTime_ <= window_ && payload == lastPayload_ && component == lastComponent_;
    if (duplicate) {
      ++skipped_;
      return;
    }
    if (skipped_ != 0) {
      // The text brings its own quotes, as the pattern adds none around the message.
      const std::string text = fmt::format("\"Skipped {} duplicate messages..\"", skipped_);
      spdlog::details::log_msg summary(spdlog::log_clock::now(), spdlog::source_loc{}, msg.logger_name,
                                       spdlog::level::info, text);
      // The summary belongs to the component whose records were dropped, and the formatter knows
      // only the thread-local. It is swapped for this one record and put back even on a throw, or
      // the next record would carry the wrong name.
      std::string saved = detail::componentName;
      detail::componentName = lastComponent_;
      try {
        Forward(summary);
      } catch (...) {
        detail::componentName = std::move(saved);
        throw;
      }
      detail::componentName = std::move(saved);
    }
    Forward(msg);
    // Updated only after Forward returns, so a record whose writing threw is not remembered as
    // written.
    lastTime_ = msg.time;
    skipped_ = 0;
    lastPayload_.assign(payload);
    lastComponent_ = component;
  }

 private:
  void Forward(const spdlog::details::log_msg& msg) {
    for (auto& sink : this->sinks_)
      if (sink->should_log(msg.level)) sink->log(msg);
  }

  std::chrono::microseconds window_;
  spdlog::log_clock::time_point lastTime_{};
  std::string lastPayload_;
  std::string lastComponent_;
  size_t skipped_ = 0;
};

// Steps of the write path shared by every write operation.
void WriteTo(const std::shared_ptr<spdlog::logger>& logger, const std::string& component, Severity severity,
             const std::string& message) {
  // A cheap first test without lock or map. It may let through a record that this component does
  // not want, which the exact test after it stops.
  if (static_cast<int>(severity) < detail::lowestLevel.load(std::memory_order_relaxed)) return;
  if (severity < GetEffectiveSeverity(component)) return;
  // Set before the logger is called, since the sink compares the component and the formatter
  // prints it. Clear empties it again, also when a sink throws.
  detail::componentName = component.empty() ? thread::GetName() : component;
  struct Clear {
    ~Clear() { detail::componentName.clear(); }
  } clear;
  const auto level = detail::severityLevels.at(severity);
  // The quoted message in a buffer of this thread, kept between records; a record written from
  // inside another one's writing (a sink that logs) takes a buffer of its own.
  thread_local std::string kept;
  thread_local int depth = 0;
  std::string own;
  std::string& quoted = depth == 0 ? kept : own;
  ++depth;
  struct Leave {
    ~Leave() { --depth; }
  } leave;
  detail::JsonStringInto(message, quoted);
  // The logger gets a view into quoted, so the buffer has to stay unchanged until the call
  // returns; that is why a nested record must not reuse kept.
  logger->log(level, spdlog::string_view_t(quoted.data(), quoted.size()));
}

}  // namespace

namespace detail {

std::shared_ptr<spdlog::sinks::sink> MakeDupFilterSink(std::chrono::microseconds window,
                                                       std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks) {
  return std::make_shared<component_dup_filter_sink<std::mutex>>(window, std::move(sinks));
}

void ConfigureLogger(const std::shared_ptr<spdlog::logger>& logger, const std::string& pattern, int level) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, "\r\n");
  // The flag has to be added before the pattern is set, because set_pattern compiles the pattern
  // with the flags known at that time.
  formatter->add_flag<component_name_flag>('N').set_pattern(pattern);
  logger->set_formatter(std::move(formatter));
  logger->flush_on(spdlog::level::trace);
  logger->set_level(static_cast<spdlog::level::level_enum>(level));
}

}  // namespace detail

namespace SeverityEx {

// The match is exact and case-sensitive: "warning" is found, while "warn" or "Warning" gives None.
Severity Parse(const std::string& text) {
  for (size_t i = 0; i < detail::severityNames.size(); ++i)
    if (detail::severityNames[i] == text) return static_cast<Severity>(i);
  return Severity::None;
}

}  // namespace SeverityEx

void Initialize(const std::string& path, std::shared_ptr<spdlog::logger> hostLogger) {
  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
  if (!path.empty()) {
    sinks.push_back(detail::MakeLogFileSink(path, detail::kMaxFileSize, detail::kMaxFiles));
    // The host logger is taken only together with a log file, and the first one stays for later
    // calls.
    if (!detail::systemLogger && hostLogger) detail::systemLogger = std::move(hostLogger);
  } else {
    sinks.push_back(std::make_shared<spdlog::sinks::stdout_color_sink_mt>());
  }
  auto filter = std::make_shared<component_dup_filter_sink<std::mutex>>(detail::kDuplicateWindow, std::move(sinks));
  if (GetProcessMode() == ProcessMode::Interactive)
    filter->add_sink(std::make_shared<spdlog::sinks::stdout_color_sink_mt>());

  auto logger = std::make_shared<spdlog::logger>("launcher_logger", std::move(filter));
  // Comes after the last add_sink: the filter passes the formatter to the sinks it holds at that
  // moment, and one added later would keep its default format.
  detail::ConfigureLogger(logger, detail::kPattern, spdlog::level::trace);
  // The pointer is replaced without a lock, so no other thread may be writing during this call.
  detail::mainLogger = std::move(logger);

  // A thread without an entry gives None, the highest value, so min then picks the global level.
  const Severity level = std::min(GetSeverity(thread::GetName()), GetSeverity(detail::globalKey));
  if (detail::systemLogger) detail::ConfigureLogger(detail::systemLogger, "%v", spdlog::level::warn);
  WriteDupSystem(Severity::Debug, "Logger initialized successfully. Level set to: " + detail::LevelText(level));
}

void Write(Severity severity, const std::string& message) { Write(std::string(), severity, message); }

void Write(const std::string& component, Severity severity, const std::string& message) {
  if (detail::mainLogger) WriteTo(detail::mainLogger, component, severity, message);
}

void WriteDupSystem(Severity severity, const std::string& message) {
  if (detail::mainLogger) WriteTo(detail::mainLogger, std::string(), severity, message);
  // Severity is checked again here, and the logger's own warn level applies as well: an Info
  // record that passes WriteTo still does not reach the host. Repeats are not filtered on this
  // route.
  if (detail::systemLogger) WriteTo(detail::systemLogger, std::string(), severity, message);
}

// Numbers outside the enum, such as -1 or 42, are logged as Error.
void RestLogCB(int severity, const std::string& message) {
  // Called from the REST client's request path: a bad number or a failing sink must not
  // unwind into it, and the text is kept rather than dropped.
  const Severity mapped = severity >= 0 && severity <= static_cast<int>(Severity::None) ? static_cast<Severity>(severity)
                                                                                         : Severity::Error;
  try {
    WriteDupSystem(mapped, message);
  } catch (...) {
  }
}

namespace {

// The parsed level of an entry; the caller holds the severity lock.
Severity LookUpLocked(const std::string& component) {
  const auto found = detail::severityConfig.find(component);
  // None stands both for a missing entry and for a text that Parse does not know.
  return found == detail::severityConfig.end() ? Severity::None : SeverityEx::Parse(found->second);
}

// After a change of the map, with the lock held exclusively.
void UpdateLowestLocked() {
  // Starts at the highest value, so an empty map gives None. For {"global": "warning", "net":
  // "debug"} the result is Debug, and a Debug record of another component is then stopped by the
  // exact test in WriteTo.
  int lowest = static_cast<int>(Severity::None);
  for (const auto& entry : detail::severityConfig)
    lowest = std::min(lowest, static_cast<int>(SeverityEx::Parse(entry.second)));
  detail::lowestLevel.store(lowest, std::memory_order_relaxed);
}

}  // namespace

Severity GetSeverity(const std::string& component) {
  try {
    std::shared_lock lock(detail::severityLock);
    return LookUpLocked(component);
  } catch (...) {
    return Severity::None;
  }
}

Severity GetGlobalSeverity() { return GetSeverity(detail::globalKey); }

Severity GetEffectiveSeverity(const std::string& component) {
  const std::string name = component.empty() ? thread::GetName() : component;
  Severity global = Severity::None, own = Severity::None;
  try {
    // Both look-ups under one shared lock: this runs before every record, filtered or not.
    std::shared_lock lock(detail::severityLock);
    global = LookUpLocked(detail::globalKey);
    own = LookUpLocked(name);
  } catch (...) {
  }
  // A component's own level can only make it more verbose. With global at info, "debug" for a
  // component takes effect, while "error" leaves it at info.
  return own < global && own != Severity::None ? own : global;
}

void SetSeverity(const std::string& component, const Severity& severity) {
  // Written before the lock is taken, because the write path takes the same lock shared and would
  // deadlock under the exclusive one. The old levels still decide whether this record appears.
  WriteDupSystem(Severity::Debug, fmt::format("Setting {} to {}", component, detail::LevelText(severity)));
  std::unique_lock lock(detail::severityLock);
  // A new global level discards the component entries: {"global": "info", "net": "debug"} set to
  // error becomes {"global": "error"}.
  if (component == detail::globalKey) detail::severityConfig.clear();
  detail::severityConfig[component] = detail::LevelText(severity);
  UpdateLowestLocked();
}

void SetGlobalSeverity(const Severity& severity) { SetSeverity(detail::globalKey, severity); }

// Replaces the whole map or nothing: malformed JSON, a document that is not an object or a value
// that is not a string leaves the present levels in force.
void LoadSeverityConfig(const std::string& document) {
  try {
    const auto json = nlohmann::json::parse(document, nullptr, true, false);
    std::unique_lock lock(detail::severityLock);
    if (!json.is_object()) return;
    std::unordered_map<std::string, std::string> config;
    for (const auto& [key, value] : json.items()) {
      if (!value.is_string()) return;
      config.emplace(key, value.get<std::string>());
    }
    // Without a "global" entry in the document the global level reads as None, and only components
    // with an entry of their own get their lower records through.
    detail::severityConfig.swap(config);
    UpdateLowestLocked();
  } catch (...) {
  }
}

std::string SerializeSeverityConfig() {
  nlohmann::json json = nlohmann::json::object();
  {
    // The lock covers only the copying; the text is built after its release.
    std::shared_lock lock(detail::severityLock);
    for (const auto& [key, value] : detail::severityConfig) json[key] = value;
  }
  // The strict handler throws if a component name is not valid UTF-8, so the caller has to expect
  // an exception.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

}  // namespace mvkfl::log

void mvkfl::test_hooks::ResetLog() {
  log::detail::mainLogger.reset();
  log::detail::systemLogger.reset();
  std::unique_lock lock(log::detail::severityLock);
  log::detail::severityConfig = {{log::detail::globalKey, "info"}};
  // Has to agree with the map restored above: a higher value here would drop Info records before
  // the map is consulted.
  log::detail::lowestLevel.store(static_cast<int>(log::Severity::Info), std::memory_order_relaxed);
}
