#include <mvkfl/rest/stats.h>
#include <mvkfl/rest/url.h>
#include <mvkfl/testing/reset.h>

#include <chrono>
#include <fmt/format.h>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace mvkfl::rest::stats {

namespace {

struct Entry {
  std::string name;
  std::string host;
  // Seconds since the system clock's epoch; 0 until a success is marked.
  int64_t lastSuccess = 0;
};

struct Table {
  std::shared_mutex mutex;
  std::vector<Entry> entries;
};

Table& TheTable() {
  static Table table;
  return table;
}

}  // namespace

Result<void> Record(const std::string& name, const std::string& url) {
  try {
    const Url parsed(url);
    Table& table = TheTable();
    std::unique_lock lock(table.mutex);
    for (auto& entry : table.entries)
      if (entry.name == name) {
        entry.host = parsed.host;
        return Result<void>();
      }
    table.entries.push_back({name, parsed.host, 0});
    return Result<void>();
  } catch (const std::exception& e) {
    // The reason is written into logs: the URL goes without its user information.
    return Result<void>::Failure(
        fmt::format("Could not record statistics for URL {}: {}", detail::HideUserInfo(url), e.what()));
  }
}

int64_t GetLastSuccess(const std::string& name) {
  Table& table = TheTable();
  std::shared_lock lock(table.mutex);
  for (const auto& entry : table.entries)
    if (entry.name == name) return entry.lastSuccess;
  return 0;
}

void MarkSuccess(const std::string& host) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  Table& table = TheTable();
  std::unique_lock lock(table.mutex);
  for (auto& entry : table.entries)
    if (entry.host == host) {
      entry.lastSuccess = now;
      return;
    }
}

}  // namespace mvkfl::rest::stats

void mvkfl::test_hooks::ResetRestStatistics() {
  auto& table = rest::stats::TheTable();
  std::unique_lock lock(table.mutex);
  table.entries.clear();
}
