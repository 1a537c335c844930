// Bulk updates, the read snapshot and the configuration document.
#include "config/db.h"

#include "config/db_statement.h"
#include "config/document_rows.h"
#include "config/statements.h"

#include <mvkfl/util/json_error.h>
#include <nlohmann/json.hpp>

#include <mutex>

namespace mvkfl::config {

namespace {

// FULLMUTEX lets several reader threads share the one snapshot connection. The flags add up as 2 +
// 4 + 0x10000 + 0x20000 = 0x30006.
constexpr int kSnapshotFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX |
                               SQLITE_OPEN_SHAREDCACHE;
static_assert(kSnapshotFlags == 0x30006);

// The array member of a document object, or null when absent or of another kind.
nlohmann::json* ArrayMember(nlohmann::json& document, const char* name) {
  // A document such as [1] is valid JSON but gives null for each table, so it loads like an empty
  // one.
  if (!document.is_object()) return nullptr;
  const auto it = document.find(name);
  if (it == document.end() || !it->is_array()) return nullptr;
  return &*it;
}

}  // namespace

detail::SharedConnection Db::GetSnapshot() {
  std::shared_lock lock(snapshotLock_);
  return snapshot_;
}

void Db::CreateSnapshot() {
  {
    // Held exclusively until the copy is complete, so a reader arriving meanwhile waits and then
    // finds the finished snapshot. A failure throws before snapshot_ is set, leaving nothing for
    // the caller to drop.
    std::unique_lock lock(snapshotLock_);
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(":memory:", &raw, kSnapshotFlags, nullptr);
    // Owned before the result is tested: SQLite usually hands out a handle even when opening
    // fails, and it must be closed. Only when memory ran out is it null, with no connection to ask
    // for the error text.
    detail::Connection snapshot(raw);
    if (rc != SQLITE_OK) {
      if (!snapshot) detail::Fail(fmt::format("Failed to create snapshot database: {}", "Unknown error"));
      detail::FailWith(snapshot.get(), "Failed to create snapshot database: {}");
    }
    detail::Exec(snapshot.get(), "PRAGMA foreign_keys = ON;", "Failed to enable foreign keys in snapshot: {}");
    // Declared after snapshot, so on a throw the backup is finished before its connection closes.
    // SQLite reports backup errors on the destination connection, which is why the messages ask
    // the snapshot for them.
    detail::Backup backup(sqlite3_backup_init(snapshot.get(), "main", connection_.get(), "main"));
    if (!backup) detail::FailWith(snapshot.get(), "Failed to initialize snapshot backup: {}");
    // All pages in one step.
    if (sqlite3_backup_step(backup.get(), -1) != SQLITE_DONE)
      detail::FailWith(snapshot.get(), "Failed to create snapshot: {}");
    snapshot_ = detail::Share(std::move(snapshot));
    // SQLite forbids other use of the destination until the backup is finished, so this comes
    // before the lock lets readers in.
    backup.reset();
  }
  // Reads that began on the main connection before the snapshot was published finish before the
  // caller's transaction begins: they must not see it half done, nor hold tables it drops. New
  // reads take the snapshot, so the wait is bounded.
  for (unsigned n = mainReaders_.load(); n != 0; n = mainReaders_.load()) mainReaders_.wait(n);
}

void Db::ResetSnapshot() {
  // Must follow the COMMIT or ROLLBACK: dropped earlier, the snapshot would send new reads to the
  // main connection in the middle of the transaction. Readers that still hold a share keep the
  // connection open until they finish.
  std::unique_lock lock(snapshotLock_);
  snapshot_.reset();
}

// Works out the net change. Example with replace, stored a=1 and c=3, entries a=1 and b=2: the
// delete fills old with a and c, the setter reports a as written because its row is gone, but the
// equal old value erases it again, b is added, and the result is b, c.
std::vector<std::string> Db::ReplaceRows(const Setter& setter, const std::map<std::string, std::string>& entries,
                                         bool replace, const char* deleteStatement,
                                         const std::string& deleteParameter) {
  sqlite3* c = connection_.get();
  return InSnapshotTransaction("Failed to begin update transaction: {}", "Failed to commit update transaction: {}", [&] {
    // Keys that end up changed, with their value from before the update when they had one.
    std::map<std::string, std::string> old;
    if (replace) {
      auto statement = detail::Prepare(c, deleteStatement, "Failed to prepare statement to delete during update: {}");
      if (!deleteParameter.empty())
        detail::BindText(c, statement.get(), 1, deleteParameter, "Failed to bind delete query parameter: {}");
      while (auto row = StepTextPair(c, statement.get(), 0, 1)) old.emplace(std::move(*row));
    }
    for (const auto& [key, value] : entries) {
      if (!setter(key, value)) continue;
      const auto it = old.find(key);
      if (it == old.end())
        old.emplace(key, value);
      else if (it->second == value)
        old.erase(it);  // rewritten with the value it had
    }
    std::vector<std::string> changed;
    changed.reserve(old.size());
    for (const auto& entry : old) changed.push_back(entry.first);
    return changed;
  });
}

std::vector<std::string> Db::UpdateInventory(const std::map<std::string, std::string>& entries, bool replace) {
  return ReplaceRows([this](const std::string& key, const std::string& value) { return SetInventory(key, value); },
                     entries, replace, "DELETE FROM inventory RETURNING name, value;", std::string());
}

std::vector<std::string> Db::UpdateSettings(const std::map<std::string, std::string>& entries, bool replace,
                                            const std::string& actorId) {
  // Without an actor id the write goes to mvk-authority. The same name limits the delete, so a
  // replace leaves the settings of other actors alone.
  const std::string actor = actorId.empty() ? std::string("mvk-authority") : actorId;
  // Registered outside the transaction: a failing update leaves the actor in place.
  if (!actorId.empty()) InsertActor(ActorType::Actor, actorId);
  return ReplaceRows(
      [this, &actor](const std::string& key, const std::string& value) { return SetSetting(key, value, actor); },
      entries, replace, "DELETE FROM settings WHERE actorId = ? RETURNING key, value;", actor);
}

// Values are matched to names by position, so columns must list the selected columns in the order
// of the select.
nlohmann::json Db::ExtractTable(sqlite3* connection, const char* select, const std::vector<std::string>& columns) {
  auto statement = detail::Prepare(connection, select, "Failed to prepare statement: {}");
  auto rows = nlohmann::json::array();
  int rc;
  while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
    const int count = sqlite3_column_count(statement.get());
    if (count != static_cast<int>(columns.size()))
      detail::FailWith(connection, "Column count mismatch during extraction: {}");
    auto row = nlohmann::json::object();
    for (int i = 0; i < count; ++i) {
      const auto& name = columns[static_cast<size_t>(i)];
      switch (sqlite3_column_type(statement.get(), i)) {
        case SQLITE_NULL:
          row[name] = nullptr;
          break;
        case SQLITE_INTEGER:
          row[name] = sqlite3_column_int64(statement.get(), i);
          break;
        case SQLITE_TEXT:
          if (const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), i)))
            row[name] = text;
          break;
        default:
          break;
      }
    }
    rows.push_back(std::move(row));
  }
  // A read that stops on an error must not pass for the end of the table.
  if (rc != SQLITE_DONE) detail::FailWith(connection, "Failed to read rows during extraction: {}");
  return rows;
}

std::string Db::Serialize() {
  try {
    // All four tables are read in one ReadConsistent call, so a bulk update or load cannot start
    // its transaction between two of them.
    const auto document = ReadConsistent([](sqlite3* c) {
      auto document = nlohmann::json::object();
      document["actors"] = ExtractTable(c, "SELECT actorId, type FROM actors;", {"actorId", "type"});
      document["users"] = ExtractTable(c, "SELECT username, actorId FROM users;", {"username", "actorId"});
      document["settings"] =
          ExtractTable(c, "SELECT key, actorId, value FROM settings;", {"key", "actorId", "value"});
      document["inventory"] = ExtractTable(c, "SELECT name, value FROM inventory;", {"name", "value"});
      return document;
    });
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    detail::Fail(fmt::format("Failed to serialize db: {}", e.what()));
  }
}

void Db::InsertRows(const char* statementText, nlohmann::json& rows, const RowBinder& binder) {
  sqlite3* c = connection_.get();
  auto statement = detail::Prepare(c, statementText, "Failed to prepare insert statement: {}");
  for (auto& row : rows) {
    binder(c, statement.get(), row);
    detail::StepDone(c, statement.get(), "Failed to insert row: {}");
    // SQLite refuses to bind to a statement that has been stepped and not reset, so the next row
    // needs this.
    detail::ResetStatement(statement.get());
  }
}

void Db::Deserialize(const std::string& text) {
  nlohmann::json document;
  try {
    // Parsed before any snapshot or transaction, so malformed text leaves the database untouched.
    // The last two arguments make errors throw and make comments in the text count as errors.
    document = nlohmann::json::parse(text, nullptr, true, false);
  } catch (const std::exception& e) {
    // Without the token last read: it may be a setting's value.
    detail::Fail(fmt::format("Failed to parse JSON data: {}", util::JsonErrorText(e)));
  }
  InSnapshotTransaction("Failed to begin deserialize transaction: {}", "Failed to commit transaction: {}", [&] {
    // SQLite rolls back dropped and created tables too, so a bad row later on brings the old
    // tables and rows back.
    DropTables();
    CreateTables();
    // Actors first, so that the defaults only take ids and types the document left free.
    if (auto* actors = ArrayMember(document, "actors")) InsertRows(detail::kInsertActor, *actors, detail::BindActorRow);
    InsertDefaultActors();
    // Users and settings carry actor ids, so they come after all actors. Of two rows with the same
    // username the later one wins.
    if (auto* users = ArrayMember(document, "users")) InsertRows(detail::kUpsertUser, *users, detail::BindUserRow);
    if (auto* settings = ArrayMember(document, "settings"))
      InsertRows(detail::kUpsertSetting, *settings, detail::BindSettingRow);
    if (auto* inventory = ArrayMember(document, "inventory"))
      InsertRows(detail::kUpsertInventory, *inventory, detail::BindInventoryRow);
    // InSnapshotTransaction stores the body's result in a variable, so the body must return
    // something; the value is not used.
    return 0;
  });
}

}  // namespace mvkfl::config
