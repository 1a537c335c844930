// The statement rules every database operation follows: each failure throws the operation's
// template ending in ": {}" filled with SQLite's error text of the connection concerned.
#pragma once

#include "config/sqlite_handle.h"

#include <mvk/string/utf.h>
#include <mvkfl/util/exception.h>

#include <fmt/format.h>

#include <string>

namespace mvkfl::config::detail {

inline constexpr const char* kDbFile = "src/config/db";

// The caller's line, taken where the call is written: __builtin_LINE() in a default argument works
// with GCC and clang alike (std::source_location needs a builtin that clang 14 lacks).
struct CallerLine {
  int line;
  static constexpr CallerLine current(int line = __builtin_LINE()) noexcept { return {line}; }
};

[[noreturn]] inline void Fail(std::string message, CallerLine where = CallerLine::current()) {
  throw util::Exception(std::move(message), kDbFile, where.line);
}

[[noreturn]] inline void FailWith(sqlite3* connection, const char* failure,
                                  CallerLine where = CallerLine::current()) {
  Fail(fmt::format(fmt::runtime(failure), sqlite3_errmsg(connection)), where);
}

// A statement of the connection's cache when one is kept, else a new one; either way it goes
// back to the cache, reset and cleared, when the caller lets it go.
inline Statement Prepare(sqlite3* connection, const char* sql, const char* failure,
                         CallerLine where = CallerLine::current()) {
  if (sqlite3_stmt* kept = TakeStatement(connection, sql)) return Statement(kept, FinalizeStatement{connection, sql});
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v3(connection, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  if (rc != SQLITE_OK) {
    Statement failed(raw);
    FailWith(connection, failure, where);
  }
  return Statement(raw, FinalizeStatement{connection, sql});
}

inline void BindText(sqlite3* connection, sqlite3_stmt* statement, int index, const std::string& text,
                     const char* failure, CallerLine where = CallerLine::current()) {
  // The whole text, so that a NUL inside it never cuts what a query compares.
  if (sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    FailWith(connection, failure, where);
}

inline int ParameterIndex(sqlite3* connection, sqlite3_stmt* statement, const char* name,
                          CallerLine where = CallerLine::current()) {
  const int index = sqlite3_bind_parameter_index(statement, name);
  if (index == 0) FailWith(connection, "Failed to find parameter index: {}", where);
  return index;
}

// A writing statement must finish in one step.
inline void StepDone(sqlite3* connection, sqlite3_stmt* statement, const char* failure,
                     CallerLine where = CallerLine::current()) {
  if (sqlite3_step(statement) != SQLITE_DONE) FailWith(connection, failure, where);
}

inline void ResetStatement(sqlite3_stmt* statement) {
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
}

inline void Exec(sqlite3* connection, const char* sql, const char* failure,
                 CallerLine where = CallerLine::current()) {
  if (sqlite3_exec(connection, sql, nullptr, nullptr, nullptr) != SQLITE_OK) FailWith(connection, failure, where);
}

// For rollbacks, whose result is not tested: the error that caused them is what leaves.
inline void ExecIgnoringResult(sqlite3* connection, const char* sql) {
  sqlite3_exec(connection, sql, nullptr, nullptr, nullptr);
}

// Text that is not UTF-8 is refused at the write: once stored it would make every later save fail.
// A NUL is refused too: SQLite's text functions and every reader stop at it, so two texts that
// differ after it would become one.
inline void RequireUtf8(const std::string& text, const char* what,
                        CallerLine where = CallerLine::current()) {
  if (!mvk::string::IsValidUtf8(text)) Fail(fmt::format("{} is not valid UTF-8", what), where);
  if (text.find('\0') != std::string::npos) Fail(fmt::format("{} holds a NUL character", what), where);
}

}  // namespace mvkfl::config::detail
