// The process-wide log: one rotating file of JSON lines, per-component severities.
#pragma once

#include <mvkfl/export.h>
#include <mvkfl/log/severity.h>

#include <memory>
#include <string>

namespace spdlog {
class logger;
}

namespace mvkfl::log {

// Builds the sinks and the main logger "launcher_logger". An empty path logs to the console
// only. The first host logger passed with a path is kept as the system logger for good.
// Call it before other threads write, and not again while they do.
MVKFL_API void Initialize(const std::string& path, std::shared_ptr<spdlog::logger> hostLogger);

// Writes a record under the calling thread's name. Does nothing before Initialize.
MVKFL_API void Write(Severity severity, const std::string& message);

// Writes a record under `component`; an empty component means the thread's name.
MVKFL_API void Write(const std::string& component, Severity severity, const std::string& message);

// Writes to the main logger and, when one is kept, to the host's system logger (warning and up).
MVKFL_API void WriteDupSystem(Severity severity, const std::string& message);

// The REST client's log callback: WriteDupSystem with the number taken as a severity.
// Never throws; a number outside the table is written as an error record.
MVKFL_API void RestLogCB(int severity, const std::string& message);

// The parsed level of the component's entry; None without an entry.
MVKFL_API Severity GetSeverity(const std::string& component);
MVKFL_API Severity GetGlobalSeverity();

// The threshold for a component: its entry when more verbose than "global", else "global".
// An empty component means the calling thread's name.
MVKFL_API Severity GetEffectiveSeverity(const std::string& component);

// Sets a component's level; setting "global" drops every component entry.
MVKFL_API void SetSeverity(const std::string& component, const Severity& severity);
MVKFL_API void SetGlobalSeverity(const Severity& severity);

// Replaces the whole severity map by a JSON object {component: level text}; a document that is
// not such an object leaves the map unchanged.
MVKFL_API void LoadSeverityConfig(const std::string& document);

// The current map as a compact JSON object with sorted keys.
MVKFL_API std::string SerializeSeverityConfig();

}  // namespace mvkfl::log
