// Binding the row objects of a configuration document to the insert statements.
#pragma once

#include <sqlite3.h>

#include <nlohmann/json_fwd.hpp>

namespace mvkfl::config::detail {

// Each reads the row's members by name and binds them in statement order; a member that is not a
// string, or a row that is not an object, fails with the JSON library's type error.
void BindActorRow(sqlite3* connection, sqlite3_stmt* statement, nlohmann::json& row);
void BindUserRow(sqlite3* connection, sqlite3_stmt* statement, nlohmann::json& row);
void BindSettingRow(sqlite3* connection, sqlite3_stmt* statement, nlohmann::json& row);
void BindInventoryRow(sqlite3* connection, sqlite3_stmt* statement, nlohmann::json& row);

}  // namespace mvkfl::config::detail
