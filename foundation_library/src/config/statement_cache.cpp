#include "config/statement_cache.h"

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace mvkfl::config::detail {

namespace {

// The statements of one SQL text. They are found by the address of the caller's text, which
// costs nothing to hash, and kept only while the text there is still the same: an address that
// came to hold another text finds none.
struct Kept {
  std::string sql;
  std::vector<sqlite3_stmt*> statements;
};

struct Cache {
  std::mutex mutex;
  // Per connection, per SQL text, the statements nobody uses now.
  std::unordered_map<sqlite3*, std::unordered_map<const char*, Kept>> kept;
};

Cache& TheCache() {
  static Cache* cache = new Cache;  // connections closed while the process exits still find it
  return *cache;
}

void FinalizeAll(std::vector<sqlite3_stmt*>& statements) noexcept {
  for (sqlite3_stmt* statement : statements) sqlite3_finalize(statement);
  statements.clear();
}

}  // namespace

sqlite3_stmt* TakeStatement(sqlite3* connection, const char* sql) noexcept {
  try {
    Cache& cache = TheCache();
    std::lock_guard lock(cache.mutex);
    const auto forConnection = cache.kept.find(connection);
    if (forConnection == cache.kept.end()) return nullptr;
    const auto forSql = forConnection->second.find(sql);
    if (forSql == forConnection->second.end()) return nullptr;
    Kept& kept = forSql->second;
    if (kept.statements.empty() || std::strcmp(kept.sql.c_str(), sql) != 0) return nullptr;
    sqlite3_stmt* statement = kept.statements.back();
    kept.statements.pop_back();
    return statement;
  } catch (...) {
    return nullptr;
  }
}

void ReturnStatement(sqlite3* connection, const char* sql, sqlite3_stmt* statement) noexcept {
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  try {
    Cache& cache = TheCache();
    std::lock_guard lock(cache.mutex);
    Kept& kept = cache.kept[connection][sql];
    if (std::strcmp(kept.sql.c_str(), sql) != 0) {
      // A new text, or another one at an address that held an older text: its statements go.
      FinalizeAll(kept.statements);
      kept.sql = sql;
    }
    kept.statements.push_back(statement);
  } catch (...) {
    sqlite3_finalize(statement);
  }
}

void ForgetStatements(sqlite3* connection) noexcept {
  std::unordered_map<const char*, Kept> gone;
  {
    Cache& cache = TheCache();
    std::lock_guard lock(cache.mutex);
    const auto found = cache.kept.find(connection);
    if (found == cache.kept.end()) return;
    gone = std::move(found->second);
    cache.kept.erase(found);
  }
  for (auto& [address, kept] : gone) FinalizeAll(kept.statements);
}

}  // namespace mvkfl::config::detail
