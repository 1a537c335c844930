// These tests check the script runner's transport, time-outs and output handling, not
// PowerShell: a stand-in named powershell, first on PATH for this test process only, checks its
// arguments and runs its standard input with /bin/sh.
#include <gtest/gtest.h>
#include <mvkfl/process/detail/pipe_name.h>
#include <mvkfl/process/run_script.h>
#include <mvkfl/thread/manual_reset_event.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../temp_folder.h"

using mvkfl::ManualResetEvent;
using mvkfl::process::RunScript;
using namespace std::chrono_literals;

namespace {

// Both the count and the joined text are checked, because the joined text alone would not show two
// arguments passed as one. The final exec keeps the process id, so a script's $$ is the id of the
// process that was launched.
constexpr const char* kStandIn =
    "#!/bin/sh\n"
    "if [ $# -ne 5 ] || [ \"$*\" != '-OutputFormat Text -NoProfile -Command -' ]; then\n"
    "  echo \"unexpected arguments: $*\" >&2\n"
    "  exit 64\n"
    "fi\n"
    "exec /bin/sh\n";

class RunScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string bin = folder_ / "bin";
    std::filesystem::create_directory(bin);
    mvkfl::test::WriteAll(bin + "/powershell", kStandIn);
    std::filesystem::permissions(bin + "/powershell", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    // Copied into a string, since the pointer from getenv may no longer hold after setenv.
    oldPath_ = path != nullptr ? path : "/usr/bin:/bin";
    ::setenv("PATH", (bin + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }

  // Returns the failure text, or "no failure" so that an unexpected success shows up in the
  // comparison. Exceptions of other types pass through and fail the test.
  std::string Error(const std::string& script, unsigned timeout) {
    try {
      RunScript(script, timeout, reset_);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "no failure";
  }

  // The pid that a script wrote with `echo $$ > pid`.
  pid_t ScriptPid() { return std::stoi(mvkfl::test::ReadAll(folder_ / "pid")); }

  mvkfl::test::TempFolder folder_;
  ManualResetEvent reset_;
  std::string oldPath_;
};

// Waits a little for a killed child to be reaped.
bool ProcessGone(pid_t pid) {
  // Signal 0 only asks whether the process exists. A killed child that has not been reaped still
  // counts as existing, hence up to 100 tries of 50 ms, about 5 s.
  for (int i = 0; i < 100; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace

TEST_F(RunScriptTest, OutputLineEndsBecomeLfWhileErrorTextStaysAsWritten) {
  auto [out, err] = RunScript("printf 'one\\r\\ntwo\\r\\r\\n'; printf 'warn\\r\\n' >&2", 30, reset_);
  // Each CR LF pair loses its CR once, so "two\r\r\n" becomes "two\r\n".
  EXPECT_EQ(out, "one\ntwo\r\n");  // a CR before a CR LF pair stays
  EXPECT_EQ(err, "warn\r\n");
  EXPECT_EQ(RunScript("echo first; echo second", 30, reset_), std::make_pair(std::string("first\nsecond\n"), std::string()));
}

TEST_F(RunScriptTest, NonZeroExitCodeFailsWithTheErrorText) {
  // Inside the failure message the error text does get LF line ends, unlike the error text
  // returned by a successful run. The standard output, "partial", is left out.
  EXPECT_EQ(Error("echo partial; printf 'it broke\\r\\nbadly\\r\\n' >&2; exit 3", 30),
            "Child process failed. Error: it broke\nbadly\n Error Code: 3");
}

TEST_F(RunScriptTest, ZeroTimeoutIsRefused) {
  EXPECT_EQ(Error("echo never", 0), "RunScript failure. Error: Timeout cannot be zero.");
}

TEST_F(RunScriptTest, LongRunningScriptIsStoppedAtTheTimeout) {
  // The / binds tighter than +, so the path is complete before the script text is joined. exec
  // turns the shell into sleep, so the pid on file is that of the process to be stopped.
  EXPECT_EQ(Error("echo $$ > '" + folder_ / "pid" + "'; exec sleep 30", 1),
            "Child process failed. Error: The process took longer than the allowed duration of 1 seconds.");
  EXPECT_TRUE(ProcessGone(ScriptPid()));
}

TEST_F(RunScriptTest, ResetStopsTheRunPromptly) {
  // Sets the event from a second thread because Error blocks this one until the run ends.
  std::thread setter([&] {
    std::this_thread::sleep_for(300ms);
    reset_.Set();
  });
  const auto start = std::chrono::steady_clock::now();
  const std::string error = Error("echo $$ > '" + folder_ / "pid" + "'; exec sleep 60", 120);
  // Taken before the join, so that only the run itself is measured.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  setter.join();
  EXPECT_EQ(error, "Child process failed. Error: The process was stopped by a reset event.");
  EXPECT_LT(elapsed, 20s);  // far below the time-out
  EXPECT_TRUE(ProcessGone(ScriptPid()));
}

TEST_F(RunScriptTest, NothingTheScriptStartedOutlivesTheRun) {
  // Background children that hold the output open (and so time the run out), one that has let
  // go of it, and one that outlives a script that ended well.
  const std::string pids = folder_ / "children";
  // Reads the file again on each call, as the script appends the ids while it runs.
  const auto children = [&] {
    std::vector<pid_t> found;
    std::istringstream in(mvkfl::test::ReadAll(pids));
    for (pid_t pid; in >> pid;) found.push_back(pid);
    return found;
  };
  // The first child inherits the output pipes. The second has all three streams redirected, so
  // closed pipes say nothing about it and it must be found in another way.
  EXPECT_EQ(Error("sleep 60 & echo $! >> '" + pids + "'; (sleep 60 >/dev/null 2>&1 </dev/null & echo $! >> '" + pids +
                      "'); sleep 60",
                  1),
            "Child process failed. Error: The process took longer than the allowed duration of 1 seconds.");
  ASSERT_EQ(children().size(), 2u);
  for (pid_t pid : children()) EXPECT_TRUE(ProcessGone(pid)) << pid;
  // The scripts append with >>, so the old ids must go for the next count to be 1.
  std::filesystem::remove(pids);
  // This script ends at once with code 0, yet the child it leaves behind must be gone too.
  EXPECT_EQ(RunScript("(sleep 60 >/dev/null 2>&1 </dev/null & echo $! >> '" + pids + "'); echo done", 30, reset_).first,
            "done\n");
  ASSERT_EQ(children().size(), 1u);
  EXPECT_TRUE(ProcessGone(children()[0]));
}

// Children that leave the script's session (setsid), one of them also orphaned by a double fork,
// are ended too, whether the run times out or ends well.
TEST_F(RunScriptTest, ChildrenThatLeaveTheSessionDoNotOutliveTheRun) {
  const std::string pids = folder_ / "escaped";
  const std::string escape = "setsid sh -c 'echo $$ >> \"" + pids + "\"; exec sleep 311' ";
  const std::string script = escape + "& (" + escape + ">/dev/null 2>&1 </dev/null &); " +
                             "while [ \"$(wc -l < '" + pids + "' 2>/dev/null)\" != 2 ]; do sleep 0.05; done; ";
  for (const bool timesOut : {true, false}) {
    std::filesystem::remove(pids);
    if (timesOut)
      EXPECT_EQ(Error(script + "sleep 60", 3),
                "Child process failed. Error: The process took longer than the allowed duration of 3 seconds.");
    else
      EXPECT_EQ(RunScript(script + "echo done", 30, reset_).first, "done\n");
    std::istringstream in(mvkfl::test::ReadAll(pids));
    std::vector<pid_t> escaped;
    for (pid_t pid; in >> pid;) escaped.push_back(pid);
    ASSERT_EQ(escaped.size(), 2u) << (timesOut ? "timed out" : "ended well");
    for (pid_t pid : escaped) EXPECT_TRUE(ProcessGone(pid)) << pid << (timesOut ? " timed out" : " ended well");
  }
}

TEST_F(RunScriptTest, ScriptOfSeveralMegabytesIsWrittenCompletely) {
  const std::string line = std::string(63, 'x') + "\n";
  std::string script = "cat <<'END' | wc -c\n";
  // 65536 lines of 64 bytes are the 4194304 bytes that wc must count. That is far more than a pipe
  // holds, so the script has to be written in many portions while the shell reads.
  for (int i = 0; i < 65536; ++i) script += line;  // 4 MiB
  script += "END\n";
  EXPECT_EQ(RunScript(script, 60, reset_).first, "4194304\n");
}

// Both streams far larger than a pipe holds, written in turns, and the last bytes of each still
// in the pipes when the child is gone: every byte arrives, in order.
TEST_F(RunScriptTest, LargeOutputOnBothStreamsArrivesWhole) {
  // Each round writes 1 MiB of one digit to the output and then 512 KiB to the error stream. A
  // reader that drained one stream to its end before the other would block, as the child stalls on
  // the full pipe.
  const std::string script =
      "for i in 0 1 2 3 4 5 6 7 8 9; do\n"
      "  head -c 1048576 /dev/zero | tr '\\0' \"$i\"\n"
      "  head -c 524288 /dev/zero | tr '\\0' \"$i\" >&2\n"
      "done\n"
      "printf 'out-end'; printf 'err-end' >&2; exit 0\n";
  const auto [out, err] = RunScript(script, 120, reset_);
  std::string wantOut, wantErr;
  for (char digit = '0'; digit <= '9'; ++digit) {
    wantOut.append(1 << 20, digit);
    wantErr.append(1 << 19, digit);
  }
  EXPECT_EQ(out.size(), wantOut.size() + 7);
  EXPECT_EQ(err.size(), wantErr.size() + 7);
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
  EXPECT_TRUE(out == wantOut + "out-end");
  EXPECT_TRUE(err == wantErr + "err-end");
}

TEST_F(RunScriptTest, ChildThatEndsItsOutputButKeepsRunningIsEnded) {
  // Closing both streams gives the reader end of file while the process lives on as sleep, so the
  // end of output must not be taken for the end of the process.
  const std::string error = Error("echo $$ > '" + folder_ / "pid" + "'; exec >&- 2>&-; exec sleep 60", 30);
  // rfind with position 0 tests for a prefix, which leaves the rest of the message open.
  EXPECT_EQ(error.rfind("Failed to wait for process to complete : ", 0), 0u) << error;
  EXPECT_TRUE(ProcessGone(ScriptPid()));
}

TEST_F(RunScriptTest, MissingInterpreterFailsToLaunch) {
  ::setenv("PATH", (folder_ / "nowhere").c_str(), 1);
  // PATH now holds only a folder that does not exist, so no interpreter is found. The system's
  // text keeps its trailing CR LF here.
  EXPECT_EQ(Error("echo never", 5), "Failed to launch process : The system cannot find the file specified.\r\n");
}

TEST_F(RunScriptTest, ConcurrentRunsUseSixDifferentPipeNames) {
  const std::regex form(R"(\\\\\.\\pipe\\morvik-oxt-service-pipe-(\d+)-([0-9a-zA-Z]{32}))");
  auto counter = [&](const std::string& name) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(name, m, form)) << name;
    const std::string random = m[2];
    // 32 different characters out of 32 means that none repeats within one name.
    EXPECT_EQ(std::set<char>(random.begin(), random.end()).size(), 32u) << random;
    return std::stoul(m[1]);
  };
  const unsigned long before = counter(mvkfl::process::detail::MakePipeName());
  std::pair<std::string, std::string> a, b;
  // The sleeps make the two runs overlap, so names are drawn from two threads.
  std::thread other([&] { a = RunScript("sleep 0.2; echo A", 30, reset_); });
  b = RunScript("sleep 0.2; echo B", 30, reset_);
  other.join();
  EXPECT_EQ(a.first, "A\n");
  // Taking a name to read the counter uses up a number as well: if before is 10, the runs take 11
  // to 16 and the next name carries 17.
  EXPECT_EQ(b.first, "B\n");
  // Each run took three names; one-instance pipes would have refused a name used twice.
  EXPECT_EQ(counter(mvkfl::process::detail::MakePipeName()), before + 7);
}

TEST(RunCommand, IsNotOffered) {
  ManualResetEvent reset;
  // An empty list and a complete command must fail with the same text, so the arguments make no
  // difference.
  for (const auto& arguments : {std::vector<std::string>{}, std::vector<std::string>{"/bin/true", "x"}}) {
    try {
      mvkfl::process::RunCommand(arguments, "text", 10, reset);
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "RunCommand failure. Error: Not implemented on Windows.");
    }
  }
}
