// Opening the configuration database, its schema, the default actors and the single-value steps.
#include "config/db.h"

#include "config/db_statement.h"
#include "config/join.h"
#include "config/statements.h"

#include <array>

namespace mvkfl::config {

namespace {

// A named in-memory database in shared-cache mode: connections in this process that open the same
// URI see the same data, and it lives as long as one of them is open.
constexpr const char* kUri = "file:config?mode=memory&cache=shared";
// FULLMUTEX makes SQLite serialize calls on the connection, which is needed because several reader
// threads can use it at once.
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_SHAREDCACHE;
// Pins the combined value: 0x2 + 0x4 + 0x40 + 0x10000 + 0x20000 = 0x30046.
static_assert(kOpenFlags == 0x30046);

// The two partial unique indexes allow one authority and one agent but any number of plain actors.
// A username belongs to one actor, and a setting has one value per key and actor. Deleting or
// renaming an actor carries through to its users and settings.
const std::array<const char*, 6> kSchema = {
    "CREATE TABLE IF NOT EXISTS actors (actorId TEXT NOT NULL PRIMARY KEY, "
    "type TEXT NOT NULL DEFAULT 'actor' CHECK(type IN ('authority', 'agent', 'actor')), UNIQUE(actorId, type));",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_actors_type_authority ON actors(type) WHERE type = 'authority';",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_actors_type_agent ON actors(type) WHERE type = 'agent';",
    "CREATE TABLE IF NOT EXISTS users (username TEXT NOT NULL PRIMARY KEY, actorId TEXT NOT NULL, "
    "FOREIGN KEY (actorId) REFERENCES actors(actorId) ON DELETE CASCADE ON UPDATE CASCADE);",
    "CREATE TABLE IF NOT EXISTS settings (key TEXT NOT NULL, value TEXT NOT NULL, actorId TEXT NOT NULL, "
    "PRIMARY KEY (key, actorId), "
    "FOREIGN KEY (actorId) REFERENCES actors(actorId) ON DELETE CASCADE ON UPDATE CASCADE);",
    "CREATE TABLE IF NOT EXISTS inventory (name TEXT NOT NULL PRIMARY KEY, value TEXT NOT NULL);",
};

// Null for a number outside the enum, which InsertActor turns into an error. The texts must match
// the CHECK list in the schema.
const char* ActorTypeText(Db::ActorType type) {
  switch (type) {
    case Db::ActorType::Actor:
      return "actor";
    case Db::ActorType::Agent:
      return "agent";
    case Db::ActorType::Authority:
      return "authority";
  }
  return nullptr;
}

}  // namespace

Db::Db() {
  Open();
  // Set before the tables exist: pages freed by a shrinking load or update go back at once, so
  // every later snapshot copies only the rows that are there.
  detail::Exec(connection_.get(), "PRAGMA auto_vacuum = FULL;", "Could not set auto vacuum: {}");
  // SQLite keeps this per connection and ignores it inside a transaction, so it is set here,
  // before any begins. The cascades depend on it.
  detail::Exec(connection_.get(), "PRAGMA foreign_keys = ON;", "Could not enable foreign keys: {}");
  CreateTables();
  InsertDefaultActors();
}

Db::~Db() {
  snapshot_.reset();
  connection_.reset();
}

void Db::Open() {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(kUri, &raw, kOpenFlags, nullptr);
  // SQLite can hand back a handle even when opening fails, so it is owned before rc is checked and
  // gets closed on the error path.
  detail::Connection connection(raw);
  if (rc != SQLITE_OK) {
    // Without a handle there is no connection to ask for an error text.
    if (!connection) detail::Fail(fmt::format("Failed to open database: {}", "Unknown error"));
    detail::FailWith(connection.get(), "Failed to open database: {}");
  }
  connection_ = std::move(connection);
}

void Db::CreateTables() {
  const std::string schema = detail::Join(kSchema, "\n");
  detail::Exec(connection_.get(), schema.c_str(), "Could not create tables: {}");
}

void Db::DropTables() {
  sqlite3* c = connection_.get();
  // Children go before actors. With foreign keys on, dropping a table first deletes its rows, so
  // dropping actors first would cascade into the other tables.
  detail::Exec(c, "DROP TABLE settings;", "Failed to clear settings: {}");
  detail::Exec(c, "DROP TABLE inventory;", "Failed to clear inventory: {}");
  detail::Exec(c, "DROP TABLE users;", "Failed to clear users: {}");
  detail::Exec(c, "DROP TABLE actors;", "Failed to clear actors: {}");
}

void Db::InsertActor(ActorType type, const std::string& actorId) {
  if (actorId.empty()) detail::Fail("Actor ID cannot be empty");
  detail::RequireUtf8(actorId, "Actor ID");
  sqlite3* c = connection_.get();
  // OR IGNORE: an existing id, or a second authority or agent, is left as it is.
  auto statement = detail::Prepare(c, detail::kInsertActor,
                                   "Failed to prepare statement to add actor: {}");
  detail::BindText(c, statement.get(), 1, actorId, "Failed to bind actor ID: {}");
  const char* typeText = ActorTypeText(type);
  // Catches numbers cast to ActorType that have no text.
  if (typeText == nullptr) detail::Fail(fmt::format("Invalid actor type: {}", static_cast<int>(type)));
  detail::BindText(c, statement.get(), 2, typeText, "Failed to bind actor type: {}");
  detail::StepDone(c, statement.get(), "Failed to add actor: {}");
}

// Does nothing for a type already taken. If a loaded document brought the agent "a1", the unique
// index on agents makes the insert of "mvk-agent" an ignored one and "a1" stays.
void Db::InsertDefaultActors() {
  InsertActor(ActorType::Authority, "mvk-authority");
  InsertActor(ActorType::Agent, "mvk-agent");
}

// Steps once and copies one column, counted from 0. No row and a NULL column both give nullopt.
// The text is copied because SQLite's pointer ends with the next step, reset or finalize.
std::optional<std::string> Db::StepText(sqlite3* connection, sqlite3_stmt* statement, int column) {
  const int rc = sqlite3_step(statement);
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) detail::FailWith(connection, "Failed to step text statement: {}");
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

// Each call moves on by one row, so a caller can loop until nullopt. A NULL in either column ends
// such a loop too; the columns it is used on are declared NOT NULL.
std::optional<std::pair<std::string, std::string>> Db::StepTextPair(sqlite3* connection, sqlite3_stmt* statement,
                                                                    int first, int second) {
  const int rc = sqlite3_step(statement);
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) detail::FailWith(connection, "Failed to step text statement: {}");
  const auto* a = reinterpret_cast<const char*>(sqlite3_column_text(statement, first));
  const auto* b = reinterpret_cast<const char*>(sqlite3_column_text(statement, second));
  if (a == nullptr || b == nullptr) return std::nullopt;
  return std::pair<std::string, std::string>(a, b);
}

}  // namespace mvkfl::config
