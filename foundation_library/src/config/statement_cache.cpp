#include "config/statement_cache.h"

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mvkfl::config::detail {

namespace {

// Looked up by the caller's text as it stands: a read builds no string to find its statement.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
using BySql = std::unordered_map<std::string, std::vector<sqlite3_stmt*>, TextHash, std::equal_to<>>;

struct Cache {
  std::mutex mutex;
  // Per connection, per SQL text, the statements nobody uses now.
  std::unordered_map<sqlite3*, BySql> kept;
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
    const auto forSql = forConnection->second.find(std::string_view(sql));
    if (forSql == forConnection->second.end() || forSql->second.empty()) return nullptr;
    sqlite3_stmt* statement = forSql->second.back();
    forSql->second.pop_back();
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
    BySql& bySql = cache.kept[connection];
    auto forSql = bySql.find(std::string_view(sql));
    if (forSql == bySql.end()) forSql = bySql.emplace(sql, std::vector<sqlite3_stmt*>{}).first;
    forSql->second.push_back(statement);
  } catch (...) {
    sqlite3_finalize(statement);
  }
}

void ForgetStatements(sqlite3* connection) noexcept {
  BySql gone;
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
