// One "morvik-oxt-cli status" round trip against the test agent beside a minimal raw-libzmq REQ
// client program doing the same round trip (raw_req_client: fresh context and socket, connect,
// send, receive, close), both timed as whole processes, as users run them. The program's cost
// above the raw client is its libraries' start, the administrator and endpoint checks and its ten
// connections; the ratio is printed at the end.
#include <benchmark/benchmark.h>
#include <zmq.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>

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
  std::string endpoint;
  pid_t pid = -1;

  Agent() {
    char name[] = "/tmp/mvk-bench-cli-XXXXXX";
    root = ::mkdtemp(name);
    fs::create_directories(root / "ProgramData" / "Morvik-OXT" / "Comm");
    fs::create_directories(root / "platform");
    ::setenv("ProgramData", (root / "ProgramData").c_str(), 1);
    ::setenv("MVK_PLATFORM_ROOT", (root / "platform").c_str(), 1);
    endpoint = "ipc://" + (root / "ProgramData" / "Morvik-OXT" / "Comm" / "cli.mvk").string();
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid = Spawn((BinDir() / "cli_test_agent").string(), {"--reply", "Agent is running"}, out[1]);
    ::close(out[1]);
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') {
    }
    ::close(out[0]);
  }
  ~Agent() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    fs::remove_all(root);
  }
};

Agent& TheAgent() {
  static Agent agent;
  return agent;
}

double cliSeconds = 0;
double rawSeconds = 0;

void CliStatus(benchmark::State& state) {
  Agent& agent = TheAgent();
  const std::string cli = (BinDir() / "morvik-oxt-cli").string();
  int devnull = ::open("/dev/null", O_WRONLY);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    pid_t pid = Spawn(cli, {"status"}, devnull);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("morvik-oxt-cli status failed");
  }
  cliSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
               static_cast<double>(state.iterations());
  ::close(devnull);
  (void)agent;
}

void RawReqStatus(benchmark::State& state) {
  Agent& agent = TheAgent();
  const std::string client = (BinDir() / "raw_req_client").string();
  int devnull = ::open("/dev/null", O_WRONLY);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    pid_t pid = Spawn(client, {agent.endpoint, "status"}, devnull);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("raw_req_client failed");
  }
  rawSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
               static_cast<double>(state.iterations());
  ::close(devnull);
}

}  // namespace

BENCHMARK(CliStatus)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RawReqStatus)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (cliSeconds > 0 && rawSeconds > 0) {
    std::printf("status round trip, morvik-oxt-cli process / raw libzmq REQ process: %.2f (%.3f ms / %.3f ms)\n",
                cliSeconds / rawSeconds, cliSeconds * 1e3, rawSeconds * 1e3);
  }
  return 0;
}
