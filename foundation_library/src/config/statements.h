// The upserts shared by the single writes and the document load.
#pragma once

namespace mvkfl::config::detail {

// The WHERE on the update branch makes rewriting the stored value count as no change.
inline constexpr const char* kUpsertSetting =
    "INSERT INTO settings (key, actorId, value) VALUES (?, ?, ?) "
    "ON CONFLICT(key, actorId) DO UPDATE SET value=excluded.value WHERE value <> excluded.value;";
inline constexpr const char* kUpsertInventory =
    "INSERT INTO inventory (name, value) VALUES (?, ?) "
    "ON CONFLICT(name) DO UPDATE SET value=excluded.value WHERE value <> excluded.value;";
inline constexpr const char* kUpsertUser =
    "INSERT INTO users (username, actorId) VALUES (?, ?) "
    "ON CONFLICT(username) DO UPDATE SET actorId=excluded.actorId;";
inline constexpr const char* kInsertActor = "INSERT OR IGNORE INTO actors (actorId, type) VALUES (?, ?);";

}  // namespace mvkfl::config::detail
