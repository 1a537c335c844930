// The configuration store beside SQLite and nlohmann JSON alone.
//   Get/Set: the store's exported calls vs the same statements on an equal database, prepared once.
//   SerializeBesideJsonAlone/DeserializeBesideJsonAlone: the store's document save and load (its
//   SQLite reads and writes included) beside nlohmann's dump and parse of the same text alone; the
//   ratio says how much the store adds to the JSON work, not a like-for-like rate.
//   Update: a 100-key bulk update against the size of the store (each one copies the store as its snapshot).
#include <mvkfl/config/config.h>

#include "ratio_reporter.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <map>
#include <stdexcept>
#include <string>

namespace cfg = mvkfl::config;

namespace {

std::string Key(int64_t i) { return fmt::format("key{:06}", i); }

std::map<std::string, std::string> Rows(int64_t n, const std::string& value) {
  std::map<std::string, std::string> rows;
  for (int64_t i = 0; i < n; ++i) rows.emplace(Key(i), value);
  return rows;
}

// How many authority settings the store holds and nothing else, or -1 once a benchmark loaded
// something else into it: repetitions run interleaved, so each benchmark sets up the store it needs.
int64_t storeRows = -1;

// The store holds exactly n authority settings.
void SizeStore(int64_t n) {
  if (storeRows == n) return;
  cfg::Deserialize("{}");
  cfg::Update(cfg::Section::Settings, Rows(n, "value-of-some-length"), true, {});
  storeRows = n;
}

void Check(int rc, int expected, const char* what) {
  if (rc != expected) throw std::runtime_error(what);
}

// The store's schema and statements on a database of its own, prepared once.
class RawDb {
 public:
  explicit RawDb(int64_t rows) {
    Check(sqlite3_open_v2("file:bench-raw?mode=memory&cache=shared", &db_,
                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX |
                              SQLITE_OPEN_SHAREDCACHE,
                          nullptr),
          SQLITE_OK, "open");
    Exec("PRAGMA foreign_keys = ON;"
         "CREATE TABLE actors (actorId TEXT NOT NULL PRIMARY KEY, type TEXT NOT NULL DEFAULT 'actor' "
         "CHECK(type IN ('authority', 'agent', 'actor')), UNIQUE(actorId, type));"
         "CREATE UNIQUE INDEX idx_actors_type_authority ON actors(type) WHERE type = 'authority';"
         "CREATE UNIQUE INDEX idx_actors_type_agent ON actors(type) WHERE type = 'agent';"
         "CREATE TABLE settings (key TEXT NOT NULL, value TEXT NOT NULL, actorId TEXT NOT NULL, "
         "PRIMARY KEY (key, actorId), FOREIGN KEY (actorId) REFERENCES actors(actorId) "
         "ON DELETE CASCADE ON UPDATE CASCADE);"
         "INSERT INTO actors VALUES ('mvk-authority', 'authority'), ('mvk-agent', 'agent');");
    Check(sqlite3_prepare_v2(db_,
                             "SELECT s.value FROM settings AS s JOIN actors AS a ON a.actorId = s.actorId "
                             "WHERE s.key = :key AND a.type != 'actor' "
                             "ORDER BY CASE a.type WHEN 'agent' THEN 1 WHEN 'authority' THEN 2 END LIMIT 1;",
                             -1, &get_, nullptr),
          SQLITE_OK, "prepare get");
    Check(sqlite3_prepare_v2(db_,
                             "INSERT INTO settings (key, actorId, value) VALUES (?, ?, ?) "
                             "ON CONFLICT(key, actorId) DO UPDATE SET value=excluded.value "
                             "WHERE value <> excluded.value;",
                             -1, &set_, nullptr),
          SQLITE_OK, "prepare set");
    Exec("BEGIN;");
    for (int64_t i = 0; i < rows; ++i) Set(Key(i), "value-of-some-length");
    Exec("COMMIT;");
  }
  ~RawDb() {
    sqlite3_finalize(get_);
    sqlite3_finalize(set_);
    sqlite3_close_v2(db_);
  }

  // Not inlined, so that an instruction count can be taken of this call alone.
  [[gnu::noinline]] std::string Get(const std::string& key) {
    sqlite3_bind_text(get_, sqlite3_bind_parameter_index(get_, ":key"), key.c_str(), -1, SQLITE_TRANSIENT);
    std::string value;
    if (sqlite3_step(get_) == SQLITE_ROW) value = reinterpret_cast<const char*>(sqlite3_column_text(get_, 0));
    sqlite3_reset(get_);
    sqlite3_clear_bindings(get_);
    return value;
  }

  bool Set(const std::string& key, const std::string& value) {
    sqlite3_bind_text(set_, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(set_, 2, "mvk-authority", -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(set_, 3, value.c_str(), -1, SQLITE_TRANSIENT);
    Check(sqlite3_step(set_), SQLITE_DONE, "step set");
    sqlite3_reset(set_);
    sqlite3_clear_bindings(set_);
    return sqlite3_changes(db_) > 0;
  }

 private:
  void Exec(const char* sql) { Check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK, sql); }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
  sqlite3_stmt* set_ = nullptr;
};

void StoreGet(benchmark::State& state) {
  SizeStore(state.range(0));
  int64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(cfg::Get(cfg::Section::Settings, Key(i++ % state.range(0)), ""));
  state.SetItemsProcessed(state.iterations());
}

void SqliteGet(benchmark::State& state) {
  RawDb db(state.range(0));
  int64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(db.Get(Key(i++ % state.range(0))));
  state.SetItemsProcessed(state.iterations());
}

// Each write changes the value, so every one is a real update (and a notification in the store).
void StoreSet(benchmark::State& state) {
  SizeStore(state.range(0));
  int64_t i = 0;
  for (auto _ : state) {
    cfg::Set(cfg::Section::Settings, Key(i % state.range(0)), std::to_string(i), {});
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

void SqliteSet(benchmark::State& state) {
  RawDb db(state.range(0));
  int64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(db.Set(Key(i % state.range(0)), std::to_string(i)));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

const std::string& Document(int64_t rows) {
  static std::map<int64_t, std::string> documents;
  auto& doc = documents[rows];
  if (doc.empty()) {
    SizeStore(rows);
    cfg::Update(cfg::Section::Inventory, Rows(rows / 10, "inventory value"), true, {});
    storeRows = -1;
    doc = cfg::Serialize();
  }
  return doc;
}

// Documents per second (the ratio) and megabytes per second.
void Documents(benchmark::State& state, const std::string& doc) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}

void StoreSerialize(benchmark::State& state) {
  const auto& doc = Document(state.range(0));
  cfg::Deserialize(doc);  // the store holds what this size's document says
  storeRows = -1;
  for (auto _ : state) benchmark::DoNotOptimize(cfg::Serialize());
  Documents(state, doc);
}

void JsonDump(benchmark::State& state) {
  const auto& doc = Document(state.range(0));
  const auto parsed = nlohmann::json::parse(doc);
  for (auto _ : state)
    benchmark::DoNotOptimize(parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
  Documents(state, doc);
}

void StoreDeserialize(benchmark::State& state) {
  const auto& doc = Document(state.range(0));
  cfg::Deserialize("{}");  // each size starts from a fresh store, not from what an earlier size left
  storeRows = -1;
  for (auto _ : state) cfg::Deserialize(doc);
  Documents(state, doc);
}

void JsonParse(benchmark::State& state) {
  const auto& doc = Document(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(doc, nullptr, true, false));
  Documents(state, doc);
}

// 100 keys changed per update, against the number of rows in the store.
void StoreUpdate(benchmark::State& state) {
  SizeStore(state.range(0));
  int64_t round = 0;
  for (auto _ : state) {
    std::map<std::string, std::string> batch;
    for (int64_t i = 0; i < 100; ++i) batch.emplace(Key(i), std::to_string(round));
    benchmark::DoNotOptimize(cfg::Update(cfg::Section::Settings, batch, false, {}));
    ++round;
  }
  state.SetItemsProcessed(state.iterations() * 100);
}

}  // namespace

// Each update copies the store as its snapshot, so its cost follows the store's size.
BENCHMARK(StoreUpdate)->Name("Update100")->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
// "Ours/..." beside "Raw/...": the reporter prints their ratio of items per second.
BENCHMARK(StoreGet)->Name("Ours/Get")->Arg(1000)->Arg(100000);
BENCHMARK(SqliteGet)->Name("Raw/Get")->Arg(1000)->Arg(100000);
BENCHMARK(StoreSet)->Name("Ours/Set")->Arg(1000)->Arg(100000);
BENCHMARK(SqliteSet)->Name("Raw/Set")->Arg(1000)->Arg(100000);
BENCHMARK(StoreSerialize)->Name("Ours/SerializeBesideJsonAlone")->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(JsonDump)->Name("Raw/SerializeBesideJsonAlone")->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(StoreDeserialize)->Name("Ours/DeserializeBesideJsonAlone")->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(JsonParse)->Name("Raw/DeserializeBesideJsonAlone")->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return mvkbench::RunWithRatios(argc, argv); }
