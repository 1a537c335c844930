// Registry value reads and writes through hostkit's RegistryKey beside the same operations made
// directly on SQLite (one transaction each, SQLite's default settings on both sides), and the
// listing of a key beside one query returning the same rows (4,000 DWORDs, 2,000 and 4,000 values
// of 8 KiB), with the ratios of their rates (of the medians, with repetitions) printed at the end.
#include <benchmark/benchmark.h>
#include <mvk/registry.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ratio_reporter.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace {

// Creates the folder and sets the environment variable on the first call only; later calls return
// the same path. It has to run before a registry key is opened.
std::string& Root() {
  static std::string root = [] {
    char tmpl[] = "/tmp/mvk-bench-registry-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    setenv("MVK_PLATFORM_ROOT", tmpl, 1);
    return std::string(tmpl);
  }();
  return root;
}

// The key is opened once and shared by the read and write benchmarks.
mvk::registry::RegistryKey& Key() {
  static mvk::registry::RegistryKey key = [] {
    Root();
    mvk::registry::RegistryKey k(mvk::registry::RegistryContext(), "HKCU\\Software\\Bench");
    // Gives the read benchmark a value to find even when it runs alone.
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
    // A locked database is retried for up to 30 seconds before a statement fails as busy.
    sqlite3_busy_timeout(db_, 30000);
    Exec("CREATE TABLE IF NOT EXISTS vals(key INTEGER NOT NULL, fold BLOB NOT NULL, type INTEGER NOT NULL,"
         " data BLOB NOT NULL, PRIMARY KEY(key, fold))");
    // The statements are prepared once and reused, so compiling SQL is not part of what is
    // measured.
    read_ = Prepare("SELECT type, data FROM vals WHERE key = 1 AND fold = ?");
    // The first write inserts the row and later ones replace its data, so the table never holds
    // more than this one row.
    write_ = Prepare(
        "INSERT INTO vals(key, fold, type, data) VALUES(1, ?, 4, ?) "
        "ON CONFLICT(key, fold) DO UPDATE SET data = excluded.data");
    begin_ = Prepare("BEGIN");
    // Takes the write lock at the start of the transaction, not at the first statement that
    // writes.
    beginWrite_ = Prepare("BEGIN IMMEDIATE");
    commit_ = Prepare("COMMIT");
    // Needs all the statements above, and leaves a row for Read() to find.
    Write(1);
  }
  ~RawStore() {
    // Finalized before the close, because sqlite3_close refuses a connection that still has
    // statements.
    for (sqlite3_stmt* s : {read_, write_, begin_, beginWrite_, commit_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }

  int32_t Read() {
    Step(begin_);
    int32_t value = 0;
    Bind(read_);
    // Column 1 is the data, column 0 the type. The blob pointer is valid only until the statement
    // is reset, so the value is copied out first; without a row the result stays 0.
    if (sqlite3_step(read_) == SQLITE_ROW) std::memcpy(&value, sqlite3_column_blob(read_, 1), sizeof value);
    // An unfinished SELECT would keep its read lock past the COMMIT, so it is reset first.
    sqlite3_reset(read_);
    Step(commit_);
    return value;
  }

  // One write is one whole transaction, so the cost of the commit is part of the measurement.
  void Write(int32_t value) {
    Step(beginWrite_);
    Bind(write_);
    // SQLITE_TRANSIENT makes SQLite copy the value, so the binding does not depend on the local
    // variable.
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
    // The array holds six 2-byte units; leaving out the terminator gives 10 bytes. It is static,
    // so SQLite may keep the pointer without copying.
    sqlite3_bind_blob(stmt, 1, kFold, sizeof kFold - 2, SQLITE_STATIC);
  }
  // Runs a statement whose rows, if any, are not wanted. The reset makes it ready for the next use
  // and keeps its bindings; any result other than a row or completion throws.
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

// Opened on first use, so the database is not created when a filter leaves out the benchmarks that
// need it.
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
  // The value differs each time, so no write repeats the one before it.
  for (auto _ : state) key.WriteDWordValue("value", ++i);
  state.SetItemsProcessed(state.iterations());
}

void SqliteWrite(benchmark::State& state) {
  auto& raw = Raw();
  int32_t i = 0;
  for (auto _ : state) raw.Write(++i);
  state.SetItemsProcessed(state.iterations());
}

// A key of count values of size bytes each (DWORDs when size is 4), named v0, v1, ... in order.
struct ListShape {
  int count;
  size_t size;
};

constexpr ListShape kDwords{4000, 4};
constexpr ListShape kLarge2000{2000, 8 << 10};
constexpr ListShape kLarge4000{4000, 8 << 10};

ListShape ShapeOf(const benchmark::State& state) { return {static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1))}; }

std::vector<uint8_t> DataOf(const ListShape& shape, int i) {
  std::vector<uint8_t> data(shape.size, static_cast<uint8_t>(i));
  std::memcpy(data.data(), &i, std::min(sizeof i, data.size()));
  return data;
}

mvk::registry::RegistryKey& ListedKey(const ListShape& shape) {
  static std::map<std::pair<int, size_t>, std::unique_ptr<mvk::registry::RegistryKey>> keys;
  auto& key = keys[{shape.count, shape.size}];
  if (!key) {
    Root();
    key = std::make_unique<mvk::registry::RegistryKey>(
        mvk::registry::RegistryContext(),
        "HKCU\\Software\\BenchList" + std::to_string(shape.count) + "x" + std::to_string(shape.size));
    for (int i = 0; i < shape.count; ++i) {
      if (shape.size == 4)
        key->WriteDWordValue("v" + std::to_string(i), i);
      else
        key->WriteBinaryValue("v" + std::to_string(i), DataOf(shape, i));
    }
  }
  return *key;
}

// Listing every value of a key, with the end taken once, beside one SQLite query that returns the
// same rows. With changed set, one value is written (not timed) before each listing, so that both
// sides read the key anew.
void RegistryKeyList(benchmark::State& state) {
  const ListShape shape = ShapeOf(state);
  auto& key = ListedKey(shape);
  const bool changed = state.range(2) != 0;
  int32_t change = 0;
  for (auto _ : state) {
    if (changed) {
      state.PauseTiming();
      if (shape.size == 4)
        key.WriteDWordValue("v0", ++change);
      else
        key.WriteBinaryValue("v0", DataOf(shape, ++change));
      state.ResumeTiming();
    }
    int count = 0;
    size_t bytes = 0;
    const auto end = key.end_values();
    for (auto it = key.begin_values(); it != end; ++it) {
      const auto& entry = *it;
      ++count;
      bytes += entry.name.size() + static_cast<size_t>(entry.type);
    }
    benchmark::DoNotOptimize(bytes);
    if (count != shape.count) state.SkipWithError("not every value was listed");
  }
  state.SetItemsProcessed(state.iterations());
}

// The raw side: the same rows in a table of the same shape and indexes, and the name, type and data
// columns of each row read as the listing reads them.
sqlite3* RawListDb(const ListShape& shape) {
  static std::map<std::pair<int, size_t>, sqlite3*> dbs;
  sqlite3*& db = dbs[{shape.count, shape.size}];
  if (db != nullptr) return db;
  const std::string path = Root() + "/list" + std::to_string(shape.count) + "x" + std::to_string(shape.size) + ".db";
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite3_open failed");
  sqlite3_busy_timeout(db, 30000);
  sqlite3_exec(db,
               "CREATE TABLE vals(id INTEGER PRIMARY KEY, key INTEGER NOT NULL, name BLOB NOT NULL, fold BLOB NOT NULL,"
               " type INTEGER NOT NULL, data BLOB NOT NULL);"
               "CREATE UNIQUE INDEX vals_by_name ON vals(key, fold); CREATE INDEX vals_by_key ON vals(key); BEGIN;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO vals(key, name, fold, type, data) VALUES(2, ?, ?, ?, ?)", -1, &insert, nullptr);
  for (int i = 0; i < shape.count; ++i) {
    const std::string name = "v" + std::to_string(i), fold = "V" + std::to_string(i);
    const std::u16string wide(name.begin(), name.end()), wideFold(fold.begin(), fold.end());
    const std::vector<uint8_t> data = DataOf(shape, i);
    sqlite3_bind_blob(insert, 1, wide.data(), static_cast<int>(wide.size() * 2), SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 2, wideFold.data(), static_cast<int>(wideFold.size() * 2), SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 3, shape.size == 4 ? 4 : 3);
    sqlite3_bind_blob(insert, 4, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  return db;
}

void SqliteList(benchmark::State& state) {
  const ListShape shape = ShapeOf(state);
  sqlite3* db = RawListDb(shape);
  const bool changed = state.range(2) != 0;
  sqlite3_stmt* list = nullptr;
  sqlite3_prepare_v2(db, "SELECT name, type, data FROM vals WHERE key = 2 ORDER BY id", -1, &list, nullptr);
  sqlite3_stmt* touch = nullptr;
  sqlite3_prepare_v2(db, "UPDATE vals SET data = ? WHERE key = 2 AND fold = ?", -1, &touch, nullptr);
  static const char16_t kFirst[] = u"V0";
  int32_t change = 0;
  for (auto _ : state) {
    if (changed) {
      state.PauseTiming();
      const std::vector<uint8_t> data = DataOf(shape, ++change);
      sqlite3_bind_blob(touch, 1, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
      sqlite3_bind_blob(touch, 2, kFirst, sizeof kFirst - 2, SQLITE_STATIC);
      sqlite3_step(touch);
      sqlite3_reset(touch);
      state.ResumeTiming();
    }
    int count = 0;
    size_t bytes = 0;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    while (sqlite3_step(list) == SQLITE_ROW) {
      ++count;
      const void* name = sqlite3_column_blob(list, 0);
      const int type = sqlite3_column_int(list, 1);
      const void* data = sqlite3_column_blob(list, 2);
      bytes += static_cast<size_t>(sqlite3_column_bytes(list, 0) + sqlite3_column_bytes(list, 2) + type);
      benchmark::DoNotOptimize(name);
      benchmark::DoNotOptimize(data);
    }
    sqlite3_reset(list);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(bytes);
    if (count != shape.count) state.SkipWithError("not every row was listed");
  }
  sqlite3_finalize(list);
  sqlite3_finalize(touch);
  state.SetItemsProcessed(state.iterations());
}

void ListArgs(benchmark::internal::Benchmark* b, const ListShape& shape, bool changed) {
  b->ArgNames({"values", "bytes", "changed"})
      ->Args({shape.count, static_cast<int64_t>(shape.size), changed ? 1 : 0})
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(RegistryKeyRead)->Name("Ours/read");
BENCHMARK(SqliteRead)->Name("Raw/read");
BENCHMARK(RegistryKeyWrite)->Name("Ours/write");
BENCHMARK(SqliteWrite)->Name("Raw/write");
// The headline: one value changed before each listing (not timed), so the listing is read anew as
// the raw query is. Beside it, the key as the last listing left it: a hit of our kept listing
// against an uncached query, which says what the cache saves, not a like-for-like rate.
BENCHMARK(RegistryKeyList)->Name("Ours/list4000")->Apply([](auto* b) { ListArgs(b, kDwords, true); });
BENCHMARK(SqliteList)->Name("Raw/list4000")->Apply([](auto* b) { ListArgs(b, kDwords, true); });
BENCHMARK(RegistryKeyList)->Name("Ours/list4000_unchanged_cache_hit")->Apply([](auto* b) { ListArgs(b, kDwords, false); });
BENCHMARK(SqliteList)->Name("Raw/list4000_unchanged_cache_hit")->Apply([](auto* b) { ListArgs(b, kDwords, false); });
// Keys of 8 KiB values on either side of the 16 MiB that a process keeps of a listing: above it
// the key is read row by row, which must stay as linear as the one query.
BENCHMARK(RegistryKeyList)->Name("Ours/list2000x8KiB")->Apply([](auto* b) { ListArgs(b, kLarge2000, true); });
BENCHMARK(SqliteList)->Name("Raw/list2000x8KiB")->Apply([](auto* b) { ListArgs(b, kLarge2000, true); });
BENCHMARK(RegistryKeyList)->Name("Ours/list4000x8KiB")->Apply([](auto* b) { ListArgs(b, kLarge4000, true); });
BENCHMARK(SqliteList)->Name("Raw/list4000x8KiB")->Apply([](auto* b) { ListArgs(b, kLarge4000, true); });

namespace {

pid_t benchChild = -1;

void Forward(int signal) {
  if (benchChild > 0) ::kill(benchChild, signal);
}

}  // namespace

// The benchmarks run in a child process, so that their folder goes however they end: a crash, an
// error or a signal.
int main(int argc, char** argv) {
  const std::string root = Root();
  benchChild = ::fork();
  if (benchChild == 0) std::exit(mvkbench::RunWithRatios(argc, argv));
  int rc = 1;
  if (benchChild < 0) {
    rc = mvkbench::RunWithRatios(argc, argv);
  } else {
    std::signal(SIGINT, SIG_IGN);  // the terminal sends it to the child too
    std::signal(SIGTERM, Forward);
    std::signal(SIGHUP, Forward);
    int status = 0;
    while (::waitpid(benchChild, &status, 0) < 0 && errno == EINTR) {
    }
    rc = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return rc;
}
