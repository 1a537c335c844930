// Local users from a 100,000-record wtmp beside `last -f` on the same file, and the adapter list
// beside getifaddrs alone (GetAdapters adds one reverse lookup per address).
#include <benchmark/benchmark.h>
#include <mvkfl/inventory/inventory.h>
#include <mvkfl/network/adapter.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ifaddrs.h>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <utmp.h>
#include <vector>

#include "ratio_reporter.h"

namespace {

constexpr int kRecords = 100000;

// A wtmp of logins by the machine's own accounts over the last 80 days, a third of them remote.
class Wtmp {
 public:
  // Takes up to 12 accounts other than uid 0, or "nobody" if there are none. The names are copied
  // into strings, which is needed because getpwent may reuse its storage on the next call. The
  // stream closes when the constructor ends, so the file is complete before a benchmark reads it.
  Wtmp() {
    char pattern[] = "/tmp/mvk-bench-wtmp-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    path_ = dir_ + "/wtmp";
    std::vector<std::string> users;
    setpwent();
    while (struct passwd* p = getpwent())
      if (p->pw_uid != 0 && users.size() < 12) users.push_back(p->pw_name);
    endpwent();
    if (users.empty()) users.push_back("nobody");
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::ofstream out(path_, std::ios::binary);
    for (int i = 0; i < kRecords; ++i) {
      struct utmp u;
      // The struct is written out as raw bytes, so the fields left unset and any padding must be
      // zero.
      std::memset(&u, 0, sizeof(u));
      u.ut_type = USER_PROCESS;
      u.ut_pid = 1000 + i;
      // Goes round the accounts in turn, spreading the records evenly among them.
      const std::string& user = users[static_cast<size_t>(i) % users.size()];
      // These are fixed-width fields: strncpy pads a short name with zeros and cuts a long one at
      // the field's size.
      std::strncpy(u.ut_user, user.c_str(), sizeof(u.ut_user));
      std::strncpy(u.ut_line, i % 3 == 0 ? "pts/1" : "tty1", sizeof(u.ut_line));
      if (i % 3 == 0) std::strncpy(u.ut_host, "192.0.2.44", sizeof(u.ut_host));
      // Times rise with i, as in a log that is appended to. The last record is 99,999 * 69 =
      // 6,899,931 s after the start, and 80 days are 6,912,000 s, so it lies 12,069 s before now
      // and none is in the future.
      u.ut_tv.tv_sec = static_cast<int32_t>(now - 80 * 86400 + static_cast<int64_t>(i) * 69);
      out.write(reinterpret_cast<const char*>(&u), sizeof(u));
    }
    ::setenv("MVK_WTMP_FILE", path_.c_str(), 1);
  }
  ~Wtmp() {
    std::error_code ec;
    // The error_code form reports failure without throwing, which a destructor must not do.
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

const Wtmp& Fixture() {
  static const Wtmp wtmp;
  return wtmp;
}

void Ours_local_users(benchmark::State& state) {
  // Called for its effect: the first call writes the file and sets MVK_WTMP_FILE, which has to
  // happen before the users are read.
  Fixture();
  for (auto _ : state) benchmark::DoNotOptimize(mvkfl::inventory::GetLocalUsers());
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void Raw_local_users(benchmark::State& state) {
  const std::string command = "last -f " + Fixture().path();
  std::vector<char> chunk(1 << 16);
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
      state.SkipWithError("cannot run last");
      break;
    }
    size_t bytes = 0;
    // Reads to the end of the output, so that last can write all of it instead of stopping at a
    // full pipe.
    for (size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) bytes += n;
    benchmark::DoNotOptimize(bytes);
    ::pclose(pipe);
  }
  // Items are records and not runs, matching Ours_local_users, so the two rates can be divided.
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void Ours_adapters(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mvkfl::network::GetAdapters());
  state.SetItemsProcessed(state.iterations());
}

void Raw_adapters(benchmark::State& state) {
  for (auto _ : state) {
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) ::freeifaddrs(list);
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Wall time is needed for a fair pair: last works in a child process, whose CPU time this
// process's own clock does not include.
BENCHMARK(Ours_local_users)->Name("Ours/local_users")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Raw_local_users)->Name("Raw/local_users")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Ours_adapters)->Name("Ours/adapters")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Raw_adapters)->Name("Raw/adapters")->Unit(benchmark::kMicrosecond)->UseRealTime();

int main(int argc, char** argv) { return mvkbench::RunWithRatios(argc, argv); }
