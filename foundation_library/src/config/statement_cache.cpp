/*
 * Keeps idle prepared statements in one process-wide map, guarded by one mutex for all
 * connections. A statement is either in the map or with a caller: TakeStatement removes it,
 * ReturnStatement puts it back, and ForgetStatements empties a connection's entry.
 */
#include "config/statement_cache.h"

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace mvkfl::config::detail {

namespace {

struct Cache {
  std::mutex mutex;
  // Per connection, per SQL text, the statements nobody uses now.
  std::unordered_map<sqlite3*, std::unordered_map<std::string, std::vector<sqlite3_stmt*>>> kept;
};

Cache& TheCache() {
  static Cache* cache = new Cache;  // connections closed while the process exits still find it
  return *cache;
}

}  // namespace

sqlite3_stmt* TakeStatement(sqlite3* connection, const char* sql) noexcept {
  try {
    Cache& cache = TheCache();
    std::lock_guard lock(cache.mutex);
    const auto forConnection = cache.kept.find(connection);
    if (forConnection == cache.kept.end()) return nullptr;
    const auto forSql = forConnection->second.find(sql);
    if (forSql == forConnection->second.end() || forSql->second.empty()) return nullptr;
    // Popping under the lock keeps two readers of one connection from getting the same statement.
    sqlite3_stmt* statement = forSql->second.back();
    forSql->second.pop_back();
    return statement;
  } catch (...) {
    // An exception, such as a failed allocation, counts as a miss.
    return nullptr;
  }
}

void ReturnStatement(sqlite3* connection, const char* sql, sqlite3_stmt* statement) noexcept {
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  try {
    Cache& cache = TheCache();
    std::lock_guard lock(cache.mutex);
    cache.kept[connection][sql].push_back(statement);
  } catch (...) {
    // The map did not take the statement, so it would leak if it were not finalized here.
    sqlite3_finalize(statement);
  }
}

void ForgetStatements(sqlite3* connection) noexcept {
  // Filled under the lock but finalized after its release, so other connections need not wait.
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>> gone;
  {
    Cache& cache = TheCache();
    std::lock_guard lock(cache.mutex);
    const auto found = cache.kept.find(connection);
    if (found == cache.kept.end()) return;
    gone = std::move(found->second);
    cache.kept.erase(found);
  }
  for (auto& [sql, statements] : gone)
    for (sqlite3_stmt* statement : statements) sqlite3_finalize(statement);
}

}  // namespace mvkfl::config::detail
