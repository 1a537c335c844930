// The configuration database: one shared-cache in-memory SQLite database with the actors, users,
// settings and inventory tables, and a read snapshot for bulk updates and document loads.
#pragma once

#include "config/db_statement.h"
#include "config/sqlite_handle.h"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace mvkfl::config {

class Db {
 public:
  enum class ActorType : int { Actor = 0, Agent = 1, Authority = 2 };

  using Setter = std::function<bool(const std::string& key, const std::string& value)>;
  using RowBinder = std::function<void(sqlite3* connection, sqlite3_stmt* statement, nlohmann::json& row)>;

  Db();
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Reads: the snapshot while one is published, else the main connection.
  std::optional<std::string> GetSetting(const std::string& key, const std::string& username);
  std::optional<std::string> GetInventory(const std::string& name);

  // Single writes: true when a row was added, changed or removed.
  bool SetSetting(const std::string& key, const std::string& value, const std::string& actorId);
  bool SetInventory(const std::string& name, const std::string& value);
  bool RemoveSetting(const std::string& key, const std::string& actorId);
  bool RemoveInventory(const std::string& name);

  void AddActor(ActorType type, const std::string& actorId, const std::vector<std::string>& usernames);
  void UpdateAgentActorId(const std::string& newId);

  // Bulk updates: the changed keys in ascending order.
  std::vector<std::string> UpdateInventory(const std::map<std::string, std::string>& entries, bool replace);
  std::vector<std::string> UpdateSettings(const std::map<std::string, std::string>& entries, bool replace,
                                          const std::string& actorId);

  std::string Serialize();
  void Deserialize(const std::string& text);

  detail::SharedConnection GetSnapshot();
  void CreateSnapshot();
  void ResetSnapshot();

 private:
  void Open();
  void CreateTables();
  void DropTables();
  void InsertActor(ActorType type, const std::string& actorId);
  void InsertDefaultActors();
  std::optional<std::string> GetAgentActorId(sqlite3* connection);
  bool FindUser(sqlite3* connection, const std::string& username);

  static std::optional<std::string> StepText(sqlite3* connection, sqlite3_stmt* statement, int column);
  static std::optional<std::pair<std::string, std::string>> StepTextPair(sqlite3* connection,
                                                                        sqlite3_stmt* statement, int first,
                                                                        int second);

  std::vector<std::string> ReplaceRows(const Setter& setter, const std::map<std::string, std::string>& entries,
                                       bool replace, const char* deleteStatement, const std::string& deleteParameter);
  static nlohmann::json ExtractTable(sqlite3* connection, const char* select, const std::vector<std::string>& columns);
  void InsertRows(const char* statement, nlohmann::json& rows, const RowBinder& binder);

  // Publishes a snapshot for the readers and runs body in a transaction of the main connection.
  // Any failure after the begin rolls back; the snapshot is dropped on every path.
  template <typename Body>
  auto InSnapshotTransaction(const char* beginFailure, const char* commitFailure, const Body& body) {
    sqlite3* c = connection_.get();
    CreateSnapshot();
    try {
      detail::Exec(c, "BEGIN TRANSACTION;", beginFailure);
    } catch (...) {
      ResetSnapshot();
      throw;
    }
    try {
      auto result = body();
      detail::Exec(c, "COMMIT;", commitFailure);
      ResetSnapshot();
      return result;
    } catch (...) {
      detail::ExecIgnoringResult(c, "ROLLBACK;");
      ResetSnapshot();
      throw;
    }
  }

  // Runs read on the snapshot when one is published, else on the main connection. A main read is
  // counted, so that a new snapshot's transaction waits for it (see CreateSnapshot).
  template <typename Read>
  auto ReadConsistent(const Read& read) {
    detail::SharedConnection snapshot;
    {
      std::shared_lock lock(snapshotLock_);
      snapshot = snapshot_;
      if (!snapshot) ++mainReaders_;
    }
    if (snapshot) return read(snapshot.get());
    struct Leave {
      std::atomic<unsigned>& readers;
      ~Leave() {
        if (readers.fetch_sub(1) == 1) readers.notify_all();
      }
    } leave{mainReaders_};
    return read(connection_.get());
  }

  detail::Connection connection_;
  detail::SharedConnection snapshot_;
  std::shared_mutex snapshotLock_;
  // Reads running on the main connection; they start only while no snapshot is published.
  std::atomic<unsigned> mainReaders_{0};
};

}  // namespace mvkfl::config
