/*
 * Binds the string members of a JSON row to the placeholders of a prepared insert. The four
 * exported functions differ just in their member lists; BindMembers does the reading, the NUL test
 * and the binding, so the order of a list must match the order of the statement's question marks.
 */
#include "config/document_rows.h"

#include "config/db_statement.h"

#include <nlohmann/json.hpp>

#include <initializer_list>

namespace mvkfl::config::detail {

namespace {

void BindMembers(sqlite3* connection, sqlite3_stmt* statement, nlohmann::json& row,
                 std::initializer_list<const char*> members) {
  // SQLite numbers parameters from 1.
  int index = 1;
  for (const char* member : members) {
    // For a missing member the non-const operator[] adds a null to the row, and get then throws.
    const std::string text = row[member].get<std::string>();
    if (text.find('\0') != std::string::npos) Fail(fmt::format("Failed to insert row: {} holds a NUL character", member));
    BindText(connection, statement, index++, text, "Failed to insert row: {}");
  }
}

}  // namespace

void BindActorRow(sqlite3* connection, sqlite3_stmt* statement, nlohmann::json& row) {
  BindMembers(connection, statement, row, {"actorId", "type"});
}

void BindUserRow(sqlite3* connection, sqlite3_stmt* statement, nlohmann::json& row) {
  BindMembers(connection, statement, row, {"username", "actorId"});
}

void BindSettingRow(sqlite3* connection, sqlite3_stmt* statement, nlohmann::json& row) {
  BindMembers(connection, statement, row, {"key", "actorId", "value"});
}

void BindInventoryRow(sqlite3* connection, sqlite3_stmt* statement, nlohmann::json& row) {
  BindMembers(connection, statement, row, {"name", "value"});
}

}  // namespace mvkfl::config::detail
