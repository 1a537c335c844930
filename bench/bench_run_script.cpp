// Script runs through mvkfl::process::RunScript beside a raw posix_spawn of /bin/sh over two
// pipes, for a script that prints a small and a large output. RunScript runs a powershell
// stand-in (a /bin/sh script first on PATH) and polls every 100 ms, so short runs measure
// that period; large ones its transport.
#include <benchmark/benchmark.h>
#include <mvkfl/process/run_script.h>
#include <mvkfl/thread/manual_reset_event.h>

#include "ratio_reporter.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// Handed to posix_spawn, so the child gets this process's environment, PATH included.
extern char** environ;

namespace {

// For 16 this prints sixteen x characters and no newline, so the output length equals the argument
// exactly.
std::string Script(int64_t bytes) { return "head -c " + std::to_string(bytes) + " /dev/zero | tr '\\0' x\n"; }

void Ours_script(benchmark::State& state) {
  mvkfl::ManualResetEvent reset;
  const std::string script = Script(state.range(0));
  for (auto _ : state) {
    auto result = mvkfl::process::RunScript(script, 60, reset);
    // A run that lost output must not count as a fast one.
    if (result.first.size() != static_cast<size_t>(state.range(0))) state.SkipWithError("short output");
  }
  state.SetItemsProcessed(state.iterations());
}

void Raw_script(benchmark::State& state) {
  const std::string script = Script(state.range(0));
  for (auto _ : state) {
    int in[2], out[2];
    // Close-on-exec keeps the shell from inheriting the parent's pipe ends. With a copy of the
    // write end of its own input it would never see the end of the script. The copies made on 0
    // and 1 stay open.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) state.SkipWithError("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char sh[] = "/bin/sh";
    char* argv[] = {sh, nullptr};
    pid_t pid;
    posix_spawn(&pid, sh, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The script is far smaller than a pipe's buffer, so it can be written whole before any output
    // is read.
    benchmark::DoNotOptimize(::write(in[1], script.data(), script.size()));
    ::close(in[1]);
    std::string text;
    char buffer[65536];
    // Ends when every write end is closed, which is why the parent closes its own copy first.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    // Waited for only after the output is drained: 4 MiB would fill the pipe and block the child.
    // The wait also reaps it.
    int status;
    ::waitpid(pid, &status, 0);
    if (text.size() != static_cast<size_t>(state.range(0))) state.SkipWithError("short output");
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

// 4 << 20 is 4194304 bytes. Wall time is used because the work happens in child processes.
BENCHMARK(Ours_script)->Name("Ours/script")->Arg(16)->Arg(4 << 20)->ArgName("bytes")->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Raw_script)->Name("Raw/script")->Arg(16)->Arg(4 << 20)->ArgName("bytes")->UseRealTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  char pattern[] = "/tmp/mvk-bench-script-XXXXXX";
  const std::string folder = ::mkdtemp(pattern);
  std::ofstream(folder + "/powershell") << "#!/bin/sh\nexec /bin/sh\n";
  std::filesystem::permissions(folder + "/powershell", std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (folder + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
  const int rc = mvkbench::RunWithRatios(argc, argv);
  std::filesystem::remove_all(folder);
  return rc;
}
