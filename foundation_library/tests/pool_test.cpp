#include <gtest/gtest.h>
#include <mvkfl/log/log.h>
#include <mvkfl/thread/manual_reset_event.h>
#include <mvkfl/thread/pool.h>
#include <mvkfl/thread/thread.h>

#include "temp_folder.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

using mvkfl::ManualResetEvent;
using mvkfl::thread::Pool;
using namespace std::chrono_literals;
using mvkfl::test::TempFolder;

namespace {

struct LogFile : mvkfl::test::LogFile {
  LogFile() : mvkfl::test::LogFile("pool.log") {}

  // Records as "name|level|message".
  std::vector<std::string> Records() const {
    std::vector<std::string> out;
    std::istringstream lines(mvkfl::test::ReadAll(path));
    for (std::string line; std::getline(lines, line);) {
      // The log holds one JSON object per line, and a line that does not parse throws and fails
      // the test.
      const auto r = nlohmann::json::parse(line);
      out.push_back(r["name"].get<std::string>() + "|" + r["level"].get<std::string>() + "|" +
                    r["message"].get<std::string>());
    }
    return out;
  }
};

}  // namespace

// A size of 0 still gives a pool that runs tasks, and without a pool name the task name stands
// alone, with no "::" before it.
TEST(Pool, UnnamedPoolRunsOneWorkerUnderTheTaskName) {
  LogFile log;
  ManualResetEvent started, release, done;
  std::string nameInTask, description;
  // The delay function runs on the worker between tasks, where the description must be
  // the one the worker had before its first task (none).
  std::vector<std::string> betweenTasks;
  Pool pool("", 0, [&] {
    betweenTasks.push_back(mvkfl::thread::detail::GetThreadDescription());
    return std::chrono::microseconds(0);
  });
  pool.Add("solo", [&] {
    nameInTask = mvkfl::thread::GetName();
    description = mvkfl::thread::detail::GetThreadDescription();
    mvkfl::log::Write(mvkfl::log::Severity::Info, "from the task");
    started.Set();
    release.Wait();
  });
  ASSERT_TRUE(started.Wait(5s));
  EXPECT_EQ(pool.RunningTasks(), "solo");
  release.Set();
  pool.Add("second", [&] { done.Set(); });
  // Without this wait the stop on the next line could drop "second" while it is still queued.
  ASSERT_TRUE(done.Wait(5s));
  EXPECT_TRUE(pool.WaitUntilTasksComplete(5s));
  EXPECT_EQ(nameInTask, "solo");
  EXPECT_EQ(description, "solo");
  // One entry per task: the delay function ran once before "solo" and once before "second", and
  // the second entry shows that the description "solo" was taken back.
  EXPECT_EQ(betweenTasks, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(pool.RunningTasks(), "");
  EXPECT_EQ(log.Records(), std::vector<std::string>{"solo|info|from the task"});
}

TEST(Pool, RunningTasksListsFullNamesInStartOrder) {
  ManualResetEvent firstStarted, secondStarted, release;
  Pool pool("p", 2, nullptr);
  pool.Add("a", [&] {
    firstStarted.Set();
    release.Wait();
  });
  ASSERT_TRUE(firstStarted.Wait(5s));
  // Added only once "a" is known to run, which fixes the start order that the list must show.
  pool.Add("b", [&] {
    secondStarted.Set();
    release.Wait();
  });
  ASSERT_TRUE(secondStarted.Wait(5s));
  EXPECT_EQ(pool.RunningTasks(), "p::a,p::b");
  release.Set();
  EXPECT_TRUE(pool.WaitUntilTasksComplete(5s));
  EXPECT_EQ(pool.RunningTasks(), "");
}

TEST(Pool, ThrowingTaskIsLoggedAndRetried) {
  LogFile log;
  std::atomic<int> runs{0};
  ManualResetEvent done, oddDone;
  std::atomic<bool> oddThrown{false};
  {
    Pool pool("p", 1, nullptr);
    pool.Add("flaky", [&] {
      if (++runs == 1) throw std::runtime_error("first time");
      done.Set();
    });
    pool.Add("odd", [&] {
      if (!oddThrown.exchange(true)) throw 7;
      oddDone.Set();
    });
    // Both retries ran: the worker may retry "flaky" before "odd" was even added.
    ASSERT_TRUE(done.Wait(30s));
    ASSERT_TRUE(oddDone.Wait(30s));
    EXPECT_TRUE(pool.WaitUntilTasksComplete(30s));
  }
  EXPECT_EQ(runs, 2);
  const auto records = log.Records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0], "p|warning|Exception caught in p pool from 'flaky': first time.");
  EXPECT_EQ(records[1], "p|warning|Unknown exception caught in p pool from 'odd'.");
}

TEST(Pool, WaitUntilTasksCompleteStopsAndDropsQueuedTasks) {
  std::atomic<int> queuedRuns{0};
  ManualResetEvent started;
  Pool pool("p", 1, nullptr);
  pool.Add("long", [&] {
    started.Set();
    std::this_thread::sleep_for(300ms);
  });
  ASSERT_TRUE(started.Wait(5s));
  // The only worker is busy with "long", so these three are still queued when the stop comes.
  for (int i = 0; i < 3; ++i) pool.Add("queued", [&] { ++queuedRuns; });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(pool.WaitUntilTasksComplete(5s));
  // The wait ends with the 300 ms task, well before its 5 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  pool.Add("late", [&] { ++queuedRuns; });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(queuedRuns, 0);
}

TEST(Pool, ZeroLimitReturnsFalseAtOnceAndStops) {
  std::atomic<bool> ran{false};
  Pool pool("p", 1, nullptr);
  // Even an idle pool gives false for a zero limit, yet it is stopped all the same, so the task
  // added next must not run.
  EXPECT_FALSE(pool.WaitUntilTasksComplete(0s));
  pool.Add("after stop", [&] { ran = true; });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ran);
}

TEST(Pool, DelayIsLoggedAndSleptBeforeEachTask) {
  LogFile log;
  // The delay record has debug level and is expected in the file, so the level for "p" is set to
  // Debug.
  mvkfl::log::SetSeverity("p", mvkfl::log::Severity::Debug);
  std::chrono::steady_clock::time_point delayed, ran;
  ManualResetEvent done;
  {
    Pool pool("p", 1, [&] {
      delayed = std::chrono::steady_clock::now();
      return std::chrono::microseconds(2000);
    });
    pool.Add("t", [&] {
      ran = std::chrono::steady_clock::now();
      mvkfl::log::Write(mvkfl::log::Severity::Info, "task");
      done.Set();
    });
    ASSERT_TRUE(done.Wait(5s));
    // Taken before the stop but not yet listed as running still counts as unfinished.
    EXPECT_TRUE(pool.WaitUntilTasksComplete(5s));
  }
  EXPECT_GE(ran - delayed, 2ms);
  const auto records = log.Records();
  ASSERT_GE(records.size(), 2u);
  // Counted from the end, so earlier records do not matter: the delay comes under the pool's name,
  // then the task's own record under "p::t".
  EXPECT_EQ(records[records.size() - 2], "p|debug|Delaying p pool for 2000 microseconds.");
  EXPECT_EQ(records.back(), "p::t|info|task");
}

TEST(Pool, CompletionWaitsForATaskTakenButStillDelayed) {
  std::atomic<bool> finished{false};
  ManualResetEvent taken;
  Pool pool("p", 1, [&] {
    // Set from inside the delay function, so the stop below falls into the 200 ms in which the
    // task is neither queued nor running. It must be neither dropped nor overlooked.
    taken.Set();
    std::this_thread::sleep_for(200ms);  // the task is out of the queue but not running yet
    return std::chrono::microseconds(0);
  });
  pool.Add("t", [&] { finished = true; });
  ASSERT_TRUE(taken.Wait(5s));
  EXPECT_TRUE(pool.WaitUntilTasksComplete(5s));
  EXPECT_TRUE(finished);
}
