// Owning handles for SQLite connections, statements and backups.
#pragma once

#include <sqlite3.h>

#include <memory>

#include "config/statement_cache.h"

namespace mvkfl::config::detail {

struct CloseConnection {
  void operator()(sqlite3* connection) const noexcept {
    ForgetStatements(connection);
    sqlite3_close_v2(connection);
  }
};
// A statement from Prepare goes back to the cache of its connection; any other is finalized.
struct FinalizeStatement {
  sqlite3* connection = nullptr;
  const char* sql = nullptr;
  void operator()(sqlite3_stmt* statement) const noexcept {
    if (connection != nullptr)
      ReturnStatement(connection, sql, statement);
    else
      sqlite3_finalize(statement);
  }
};
struct FinishBackup {
  void operator()(sqlite3_backup* backup) const noexcept { sqlite3_backup_finish(backup); }
};

using Connection = std::unique_ptr<sqlite3, CloseConnection>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;
using Backup = std::unique_ptr<sqlite3_backup, FinishBackup>;
// A connection that several readers may hold; closed when the last of them lets go.
using SharedConnection = std::shared_ptr<sqlite3>;

inline SharedConnection Share(Connection connection) {
  return SharedConnection(connection.release(), CloseConnection{});
}

}  // namespace mvkfl::config::detail
