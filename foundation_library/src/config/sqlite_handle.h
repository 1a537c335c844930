// Owning handles for SQLite connections, statements and backups.
#pragma once

#include <sqlite3.h>

#include <memory>

namespace mvkfl::config::detail {

struct CloseConnection {
  void operator()(sqlite3* connection) const noexcept { sqlite3_close_v2(connection); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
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
