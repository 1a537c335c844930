// One "morvik-oxt-cli status" round trip against the test agent beside a minimal raw-libzmq REQ
// client program doing the same round trip (raw_req_client: fresh context and socket, connect,
// send, receive, close), both timed as whole processes, as users run them, with the ratio of their
// medians printed at the end. Beside them a process that loads foundation and its libraries and
// does nothing else (load_foundation) shows how much of the program's time is that start alone.
// Each process is measured in wall time and in processor time (its user and system time, which a
// busy machine inflates far less), and the three run in turns, each first in one iteration of three.
#include "scratch.h"

#include <benchmark/benchmark.h>
#include <zmq.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

fs::path BinDir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

pid_t Spawn(const std::string& program, std::initializer_list<std::string> args, int outFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + program);
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// A temporary ProgramData folder with the test agent bound at its "cli.mvk" endpoint.
struct Agent {
  fs::path root;
  std::optional<mvkbench::Leftovers> leftovers;  // the folder and the agent go however the run ends
  std::string endpoint;
  pid_t pid = -1;

  Agent() {
    char name[] = "/tmp/mvk-bench-cli-XXXXXX";
    root = ::mkdtemp(name);
    leftovers.emplace(root);
    fs::create_directories(root / "ProgramData" / "Morvik-OXT" / "Comm");
    fs::create_directories(root / "platform");
    ::setenv("ProgramData", (root / "ProgramData").c_str(), 1);
    ::setenv("MVK_PLATFORM_ROOT", (root / "platform").c_str(), 1);
    endpoint = "ipc://" + (root / "ProgramData" / "Morvik-OXT" / "Comm" / "cli.mvk").string();
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid = Spawn((BinDir() / "cli_test_agent").string(), {"--reply", "Agent is running"}, out[1]);
    leftovers->EndWithThis(pid);
    ::close(out[1]);
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') {
    }
    ::close(out[0]);
  }
  ~Agent() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    leftovers->Forget(pid);
    fs::remove_all(root);
  }
};

Agent& TheAgent() {
  static Agent agent;
  return agent;
}

struct Times {
  double wall = -1;       // negative when the process failed
  double processor = 0;  // user and system
};

// One whole process, started and waited for.
Times RunOnce(const std::string& program, std::initializer_list<std::string> args, int devnull) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = Spawn(program, args, devnull);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Times times;
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  times.processor = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    times.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return times;
}

double Median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const size_t n = samples.size();
  return n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

enum Side { kCli, kRaw, kFloor, kSides };
std::vector<double> wallSamples[kSides], processorSamples[kSides];

// The three processes in turns, so that whatever else the machine does weighs on each alike; each
// iteration's time is the three together.
void StatusRoundTrip(benchmark::State& state) {
  Agent& agent = TheAgent();
  const std::string cli = (BinDir() / "morvik-oxt-cli").string();
  const std::string raw = (BinDir() / "raw_req_client").string();
  const std::string floor = (BinDir() / "load_foundation").string();
  const int devnull = ::open("/dev/null", O_WRONLY);
  const auto run = [&](int side) {
    switch (side) {
      case kCli:
        return RunOnce(cli, {"status"}, devnull);
      case kRaw:
        return RunOnce(raw, {agent.endpoint, "status"}, devnull);
      default:
        return RunOnce(floor, {}, devnull);
    }
  };
  int turn = 0;
  for (auto _ : state) {
    Times times[kSides];
    for (int i = 0; i < kSides; ++i) {
      const int side = (turn + i) % kSides;
      times[side] = run(side);
    }
    turn = (turn + 1) % kSides;
    if (times[kCli].wall < 0 || times[kRaw].wall < 0 || times[kFloor].wall < 0) {
      state.SkipWithError("a process failed");
      break;
    }
    for (int side = 0; side < kSides; ++side) {
      wallSamples[side].push_back(times[side].wall);
      processorSamples[side].push_back(times[side].processor);
    }
  }
  ::close(devnull);
}

}  // namespace

BENCHMARK(StatusRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [samples, what] : {std::pair{wallSamples, "wall time"}, std::pair{processorSamples, "processor time"}}) {
    const double cli = Median(samples[kCli]), raw = Median(samples[kRaw]), floor = Median(samples[kFloor]);
    if (cli <= 0 || raw <= 0) continue;
    std::printf("%s, medians of %zu runs each:\n", what, samples[kCli].size());
    std::printf("  status round trip, morvik-oxt-cli process / raw libzmq REQ process: %.2f (%.3f ms / %.3f ms)\n",
                cli / raw, cli * 1e3, raw * 1e3);
    std::printf("  a process that only loads foundation's libraries / raw libzmq REQ process: %.2f (%.3f ms)\n",
                floor / raw, floor * 1e3);
  }
  return 0;
}
