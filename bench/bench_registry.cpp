// Registry value reads and writes through hostkit's RegistryKey beside the same operations made
// directly on SQLite (one transaction each, SQLite's default settings on both sides), and the
// listing of a key of 4,000 values beside one query returning them, with the ratios of their
// rates (of the medians, with repetitions) printed at the end.
#include <benchmark/benchmark.h>
#include <mvk/registry.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "ratio_reporter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

std::string& Root() {
  static std::string root = [] {
    char tmpl[] = "/tmp/mvk-bench-registry-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    setenv("MVK_PLATFORM_ROOT", tmpl, 1);
    return std::string(tmpl);
  }();
  return root;
}

mvk::registry::RegistryKey& Key() {
  static mvk::registry::RegistryKey key = [] {
    Root();
    mvk::registry::RegistryKey k(mvk::registry::RegistryContext(), "HKCU\\Software\\Bench");
    k.WriteDWordValue("value", 1);
    return k;
  }();
  return key;
}

// A table of values keyed as the registry keys them, and the statements of one read and one write.
class RawStore {
 public:
  RawStore() {
    const std::string path = Root() + "/raw.db";
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("sqlite3_open failed");
    sqlite3_busy_timeout(db_, 30000);
    Exec("CREATE TABLE IF NOT EXISTS vals(key INTEGER NOT NULL, fold BLOB NOT NULL, type INTEGER NOT NULL,"
         " data BLOB NOT NULL, PRIMARY KEY(key, fold))");
    read_ = Prepare("SELECT type, data FROM vals WHERE key = 1 AND fold = ?");
    write_ = Prepare(
        "INSERT INTO vals(key, fold, type, data) VALUES(1, ?, 4, ?) "
        "ON CONFLICT(key, fold) DO UPDATE SET data = excluded.data");
    begin_ = Prepare("BEGIN");
    beginWrite_ = Prepare("BEGIN IMMEDIATE");
    commit_ = Prepare("COMMIT");
    Write(1);
  }
  ~RawStore() {
    for (sqlite3_stmt* s : {read_, write_, begin_, beginWrite_, commit_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }

  int32_t Read() {
    Step(begin_);
    int32_t value = 0;
    Bind(read_);
    if (sqlite3_step(read_) == SQLITE_ROW) std::memcpy(&value, sqlite3_column_blob(read_, 1), sizeof value);
    sqlite3_reset(read_);
    Step(commit_);
    return value;
  }

  void Write(int32_t value) {
    Step(beginWrite_);
    Bind(write_);
    sqlite3_bind_blob(write_, 2, &value, sizeof value, SQLITE_TRANSIENT);
    Step(write_);
    Step(commit_);
  }

 private:
  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
  }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
    return stmt;
  }
  void Bind(sqlite3_stmt* stmt) {
    static const char16_t kFold[] = u"VALUE";
    sqlite3_bind_blob(stmt, 1, kFold, sizeof kFold - 2, SQLITE_STATIC);
  }
  void Step(sqlite3_stmt* stmt) {
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db_));
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* read_ = nullptr;
  sqlite3_stmt* write_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* beginWrite_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
};

RawStore& Raw() {
  static RawStore store;
  return store;
}

void RegistryKeyRead(benchmark::State& state) {
  auto& key = Key();
  for (auto _ : state) benchmark::DoNotOptimize(key.ReadDWordValue("value"));
  state.SetItemsProcessed(state.iterations());
}

void SqliteRead(benchmark::State& state) {
  auto& raw = Raw();
  for (auto _ : state) benchmark::DoNotOptimize(raw.Read());
  state.SetItemsProcessed(state.iterations());
}

void RegistryKeyWrite(benchmark::State& state) {
  auto& key = Key();
  int32_t i = 0;
  for (auto _ : state) key.WriteDWordValue("value", ++i);
  state.SetItemsProcessed(state.iterations());
}

void SqliteWrite(benchmark::State& state) {
  auto& raw = Raw();
  int32_t i = 0;
  for (auto _ : state) raw.Write(++i);
  state.SetItemsProcessed(state.iterations());
}

constexpr int kListed = 4000;

// Listing every value of a key of 4,000, with the end taken once, beside one SQLite query that
// returns the same rows.
void RegistryKeyList(benchmark::State& state) {
  static mvk::registry::RegistryKey key = [] {
    Root();
    mvk::registry::RegistryKey k(mvk::registry::RegistryContext(), "HKCU\\Software\\BenchList");
    for (int i = 0; i < kListed; ++i) k.WriteDWordValue("v" + std::to_string(i), static_cast<uint32_t>(i));
    return k;
  }();
  uint32_t change = 0;
  for (auto _ : state) {
    if (state.range(0) != 0) {
      state.PauseTiming();
      key.WriteDWordValue("v0", ++change);
      state.ResumeTiming();
    }
    int count = 0;
    const auto end = key.end_values();
    for (auto it = key.begin_values(); it != end; ++it) ++count;
    if (count != kListed) state.SkipWithError("not every value was listed");
  }
  state.SetItemsProcessed(state.iterations());
}

void SqliteList(benchmark::State& state) {
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    sqlite3_open((Root() + "/list.db").c_str(), &d);
    sqlite3_exec(d,
                 "CREATE TABLE vals(id INTEGER PRIMARY KEY, key INTEGER, fold BLOB, type INTEGER, data BLOB);"
                 "CREATE UNIQUE INDEX vals_by_name ON vals(key, fold); BEGIN;",
                 nullptr, nullptr, nullptr);
    for (int i = 0; i < kListed; ++i) {
      const std::string sql = "INSERT INTO vals(key, fold, type, data) VALUES(2, 'V" + std::to_string(i) + "', 4, x'01000000')";
      sqlite3_exec(d, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_exec(d, "COMMIT", nullptr, nullptr, nullptr);
    return d;
  }();
  sqlite3_stmt* list = nullptr;
  sqlite3_prepare_v2(db, "SELECT fold, type, data FROM vals WHERE key = 2 ORDER BY id", -1, &list, nullptr);
  sqlite3_stmt* touch = nullptr;
  sqlite3_prepare_v2(db, "UPDATE vals SET data = ? WHERE key = 2 AND fold = 'V0'", -1, &touch, nullptr);
  uint32_t change = 0;
  for (auto _ : state) {
    if (state.range(0) != 0) {
      state.PauseTiming();
      ++change;
      sqlite3_bind_blob(touch, 1, &change, sizeof change, SQLITE_TRANSIENT);
      sqlite3_step(touch);
      sqlite3_reset(touch);
      state.ResumeTiming();
    }
    int count = 0;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    while (sqlite3_step(list) == SQLITE_ROW) ++count;
    sqlite3_reset(list);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (count != kListed) state.SkipWithError("not every row was listed");
  }
  sqlite3_finalize(list);
  sqlite3_finalize(touch);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(RegistryKeyRead)->Name("Ours/read");
BENCHMARK(SqliteRead)->Name("Raw/read");
BENCHMARK(RegistryKeyWrite)->Name("Ours/write");
BENCHMARK(SqliteWrite)->Name("Raw/write");
// The headline: one value changed before each listing (not timed), so the listing is read anew as
// the raw query is. Beside it, the key as the last listing left it: a hit of our kept listing
// against an uncached query, which says what the cache saves, not a like-for-like rate.
BENCHMARK(RegistryKeyList)->Name("Ours/list4000")->ArgName("changed")->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(SqliteList)->Name("Raw/list4000")->ArgName("changed")->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(RegistryKeyList)->Name("Ours/list4000_unchanged_cache_hit")->ArgName("changed")->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(SqliteList)->Name("Raw/list4000_unchanged_cache_hit")->ArgName("changed")->Arg(0)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  const int rc = mvkbench::RunWithRatios(argc, argv);
  std::filesystem::remove_all(Root());
  return rc;
}
