// Prepared statements kept per connection and SQL text: preparing costs most of a small read.
// Each use takes a statement of its own (several readers may share a connection) and gives it
// back reset and cleared; a connection's statements are finalized before it closes.
#pragma once

#include <sqlite3.h>

namespace mvkfl::config::detail {

// A kept statement, or nullptr when there is none: the caller prepares one.
sqlite3_stmt* TakeStatement(sqlite3* connection, const char* sql) noexcept;
// Keeps the statement for the next use, reset and with its bindings cleared.
void ReturnStatement(sqlite3* connection, const char* sql, sqlite3_stmt* statement) noexcept;
// Finalizes what is kept for the connection.
void ForgetStatements(sqlite3* connection) noexcept;

}  // namespace mvkfl::config::detail
