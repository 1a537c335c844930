#include <gtest/gtest.h>
#include <mvkfl/log/log.h>
#include <mvkfl/thread/thread.h>

#include "../src/util/log_dup_filter.h"
#include "../src/util/log_file.h"
#include "temp_folder.h"

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ostream_sink.h>

#include <mvktest/child.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/stat.h>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

using namespace mvkfl::log;
using mvkfl::test::ReadAll;
using mvkfl::test::LogFile;
using mvkfl::test::TempFolder;
using nlohmann::json;

namespace {

// Splits a log file into its records, checking that every one ends in CR LF.
std::vector<std::string> Lines(const std::string& path) {
  const std::string text = ReadAll(path);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find("\r\n", start);
    EXPECT_NE(end, std::string::npos) << "record without CR LF: " << text.substr(start);
    // EXPECT does not stop the function. Without this break, npos + 2 would wrap around to 1 and
    // the loop would scan the same text again.
    if (end == std::string::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// 'd' stands for a digit and '~' for a sign; every other character stands for itself.
bool MatchesShape(const std::string& text, const std::string& shape) {
  // Equal lengths keep shape[i] in range below. A shape cannot ask for a literal d or ~, so sample
  // texts have to do without them.
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool ok = shape[i] == 'd'   ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
                    : shape[i] == '~' ? text[i] == '+' || text[i] == '-'
                                      : text[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// json::parse throws on a broken record, so a test that reads its file this way also checks that
// each line is valid JSON.
std::vector<json> Records(const std::string& path) {
  std::vector<json> records;
  for (const auto& line : Lines(path)) records.push_back(json::parse(line));
  return records;
}

// Records as "name|level|message" for compact expectations.
std::vector<std::string> Summary(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& r : Records(path))
    out.push_back(r["name"].get<std::string>() + "|" + r["level"].get<std::string>() + "|" +
                  r["message"].get<std::string>());
  return out;
}

// The console copy of the log that an interactive process gets, sent to /dev/null while a test
// writes hundreds of MiB of records, so that a test program's output stays readable.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::close(null);
    }
  }
  ~QuietStdout() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
    }
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace

// The log and the thread's name are process-wide: each test starts from a fresh process's and
// leaves them that way.
class Log : public ::testing::Test {
 protected:
  Log() : name_(mvkfl::thread::GetName()) { mvkfl::test_hooks::ResetLog(); }
  ~Log() override {
    mvkfl::test_hooks::ResetLog();
    mvkfl::thread::SetName(name_);
  }

 private:
  std::string name_;
};

TEST_F(Log, RecordsAreJsonObjectsWithFourMembersEndedByCrLf) {
  mvkfl::thread::SetName("main");
  LogFile log;
  Write(Severity::Info, "hello");
  Write("comp \"q\" \\ \x01", Severity::Error, "second");
  const auto lines = Lines(log.path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(MatchesShape(lines[0], R"({"time": "dddd-dd-dd dd:dd:dd.ddd~dd:dd", "name": "main", "level": "info", "message": "hello"})"))
      << lines[0];
  const json second = json::parse(lines[1]);
  std::vector<std::string> keys;
  for (const auto& item : second.items()) keys.push_back(item.key());
  EXPECT_EQ(second.size(), 4u);
  EXPECT_EQ(second["name"], "comp \"q\" \\ \x01");  // escaped in the line, so it reads back whole
  EXPECT_EQ(second["level"], "error");
}

TEST_F(Log, MessageIsOneJsonStringWithInvalidUtf8Replaced) {
  LogFile log;
  Write(Severity::Warning, "say \"hi\" \\ next\nline \xFF end \xC3\xA9");
  const auto lines = Lines(log.path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("message": "say \"hi\" \\ next\nline )"), std::string::npos) << lines[0];
  EXPECT_EQ(json::parse(lines[0])["message"], "say \"hi\" \\ next\nline \xEF\xBF\xBD end \xC3\xA9");
  EXPECT_EQ(json::parse(lines[0])["level"], "warning");
}

TEST_F(Log, WriteBeforeInitializeWritesNothingAndSeverityDefaultsToInfo) {
  EXPECT_EQ(GetGlobalSeverity(), Severity::Info);
  EXPECT_EQ(SerializeSeverityConfig(), R"({"global":"info"})");
  Write(Severity::Critical, "early");
  WriteDupSystem(Severity::Critical, "early");
  RestLogCB(4, "early");
  LogFile log;
  Write(Severity::Info, "late");
  EXPECT_EQ(Summary(log.path), std::vector<std::string>{"|info|late"});
}

TEST_F(Log, DuplicatesOfOneComponentAreCountedBeforeTheNextRecord) {
  LogFile log;
  mvkfl::thread::SetName("worker");
  Write(Severity::Info, "same");
  Write(Severity::Info, "same");
  Write(Severity::Error, "same");  // severity is not compared
  Write(Severity::Info, "other");
  Write("a", Severity::Info, "shared");
  Write("b", Severity::Info, "shared");  // another component is no duplicate
  std::thread([] {
    mvkfl::thread::SetName("second");
    Write(Severity::Info, "shared");
  }).join();
  EXPECT_EQ(Summary(log.path), (std::vector<std::string>{
                                   "worker|info|same",
                                   "worker|info|Skipped 2 duplicate messages..",
                                   "worker|info|other",
                                   "a|info|shared",
                                   "b|info|shared",
                                   "second|info|shared",
                               }));
  EXPECT_NE(ReadAll(log.path).find(R"("level": "info", "message": "Skipped 2 duplicate messages.."})"),
            std::string::npos);
}

TEST_F(Log, DuplicateWindowIsMeasuredFromTheLastWrittenRecord) {
  std::ostringstream out;
  auto inner = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  auto logger = std::make_shared<spdlog::logger>(
      "t", detail::MakeDupFilterSink(std::chrono::seconds(30), {inner}));
  detail::ConfigureLogger(logger, "%N %v", 0);
  mvkfl::thread::SetName("c");
  const auto t0 = spdlog::log_clock::now();
  const auto at = [&](std::chrono::microseconds offset, const char* text) {
    logger->log(t0 + offset, spdlog::source_loc{}, spdlog::level::info, text);
  };
  using std::chrono::seconds;
  using std::chrono::microseconds;
  at(seconds(0), "x");
  at(seconds(30), "x");                      // exactly the window: still a duplicate
  at(seconds(30) + microseconds(1), "x");    // beyond it: written, after the count
  at(seconds(50), "x");                      // 19.999999 s after the last written one
  at(seconds(70), "x");                      // 39.999999 s after it, though 20 s after the last duplicate
  EXPECT_EQ(out.str(),
            "c x\r\n"
            "c \"Skipped 1 duplicate messages..\"\r\n"
            "c x\r\n"
            "c \"Skipped 1 duplicate messages..\"\r\n"
            "c x\r\n");
}

TEST_F(Log, ComponentEntriesCanOnlyBeMoreVerboseThanGlobal) {
  struct Case {
    const char* level;
    Severity effective;
  };
  for (const Case& c : {Case{"error", Severity::Info}, Case{"trace", Severity::Trace}, Case{"debug", Severity::Debug},
                        Case{"none", Severity::Info}, Case{"Trace", Severity::Info} /* case-sensitive */}) {
    LoadSeverityConfig(json{{"global", "info"}, {"comp", c.level}}.dump());
    EXPECT_EQ(GetEffectiveSeverity("comp"), c.effective) << c.level;
    EXPECT_EQ(GetEffectiveSeverity("unlisted"), Severity::Info) << c.level;
  }
  EXPECT_EQ(SeverityEx::Parse("warning"), Severity::Warning);
  EXPECT_EQ(SeverityEx::Parse("WARNING"), Severity::None);
  EXPECT_EQ(SeverityEx::Parse(""), Severity::None);

  SetSeverity("comp", Severity::Debug);
  SetGlobalSeverity(Severity::Warning);  // drops every component entry
  EXPECT_EQ(GetSeverity("comp"), Severity::None);
  EXPECT_EQ(GetEffectiveSeverity("comp"), Severity::Warning);
  EXPECT_EQ(SerializeSeverityConfig(), R"({"global":"warning"})");

  mvkfl::thread::SetName("me");
  SetSeverity("me", Severity::Trace);
  EXPECT_EQ(GetEffectiveSeverity(""), Severity::Trace);  // the thread's name is the component
}

TEST_F(Log, BadSeverityDocumentsLeaveTheSettingsUnchanged) {
  LoadSeverityConfig(R"({"global":"error","b":"debug","a":"trace"})");
  const std::string before = SerializeSeverityConfig();
  EXPECT_EQ(before, R"({"a":"trace","b":"debug","global":"error"})");
  for (const char* bad : {"[]", R"(["global","info"])", R"({"global":3})", "not json", R"({"global":"info"} // c)", ""})
    LoadSeverityConfig(bad);
  EXPECT_EQ(SerializeSeverityConfig(), before);
}

TEST_F(Log, EmptySeverityDocumentPassesOnlyNoneRecords) {
  LogFile log;
  LoadSeverityConfig("{}");
  EXPECT_EQ(GetGlobalSeverity(), Severity::None);
  Write("comp", Severity::Critical, "dropped");
  Write("comp", Severity::None, "kept");
  EXPECT_EQ(Summary(log.path), std::vector<std::string>{"comp|trace|kept"});
}

TEST_F(Log, ThresholdFiltersByComponentAndEmptyThreadNameIsEmptyComponent) {
  LogFile log;
  mvkfl::thread::SetName("");
  SetSeverity("chatty", Severity::Debug);
  Write("chatty", Severity::Debug, "shown");
  Write("quiet", Severity::Debug, "hidden");
  Write(Severity::Info, "anonymous");
  EXPECT_EQ(Summary(log.path), (std::vector<std::string>{"chatty|debug|shown", "|info|anonymous"}));
}

TEST_F(Log, WriteDupSystemReachesTheHostLoggerAtWarning) {
  TempFolder folder;
  std::ostringstream hostOut, laterOut;
  auto host = std::make_shared<spdlog::logger>("host", std::make_shared<spdlog::sinks::ostream_sink_mt>(hostOut));
  auto later = std::make_shared<spdlog::logger>("later", std::make_shared<spdlog::sinks::ostream_sink_mt>(laterOut));
  Initialize(folder / "a.log", host);
  Initialize(folder / "b.log", later);  // the first host logger stays
  WriteDupSystem(Severity::Warning, "disk \"low\"");
  WriteDupSystem(Severity::Info, "only the file");
  RestLogCB(4, "rest failed");
  EXPECT_EQ(hostOut.str(), "\"disk \\\"low\\\"\"\r\n\"rest failed\"\r\n");
  EXPECT_EQ(laterOut.str(), "");
  EXPECT_EQ(Summary(folder / "b.log"), (std::vector<std::string>{"|warning|disk \"low\"", "|info|only the file",
                                                                  "|error|rest failed"}));
}

// A host logger whose sink itself logs while it holds a record: the record it holds stays whole.
TEST_F(Log, ARecordWrittenFromInsideAnotherLeavesItWhole) {
  struct LoggingSink : spdlog::sinks::base_sink<std::mutex> {
    std::string seen;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      if (seen.empty()) Write(Severity::Info, "written by the host's sink, a message longer than the first");
      seen.assign(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}
  };
  TempFolder folder;
  auto sink = std::make_shared<LoggingSink>();
  Initialize(folder / "a.log", std::make_shared<spdlog::logger>("host", sink));
  WriteDupSystem(Severity::Warning, "the outer record");
  EXPECT_EQ(sink->seen, "\"the outer record\"");
  EXPECT_EQ(Summary(folder / "a.log"),
            (std::vector<std::string>{"|warning|the outer record",
                                      "|info|written by the host's sink, a message longer than the first"}));
}

TEST_F(Log, RestLogCallbackNeverThrowsForAnySeverityNumber) {
  LogFile log;
  for (int severity : {-1, 7, 200, 256 + 2, 1 << 30}) EXPECT_NO_THROW(RestLogCB(severity, "odd " + std::to_string(severity)));
  EXPECT_THROW(Write(static_cast<Severity>(9), "direct"), std::out_of_range);
  const auto records = Summary(log.path);
  ASSERT_EQ(records.size(), 5u);  // kept as error records
  EXPECT_EQ(records[0], "|error|odd -1");
}

TEST_F(Log, EmptyPathLogsTwiceToTheConsoleAndKeepsNoHostLogger) {
  TempFolder folder;
  std::ostringstream hostOut;
  auto host = std::make_shared<spdlog::logger>("host", std::make_shared<spdlog::sinks::ostream_sink_mt>(hostOut));
  testing::internal::CaptureStdout();
  Initialize("", host);
  Write(Severity::Warning, "to console");
  WriteDupSystem(Severity::Error, "not for host");
  const std::string console = testing::internal::GetCapturedStdout();
  size_t count = 0;
  for (size_t at = console.find("to console"); at != std::string::npos; at = console.find("to console", at + 1)) ++count;
  EXPECT_EQ(count, 2u) << console;
  EXPECT_EQ(hostOut.str(), "");
  EXPECT_TRUE(std::filesystem::is_empty(folder.path() / "state"));
}

TEST_F(Log, FileRotatesAtTheSizeLimitKeepingSevenRotatedFiles) {
  LogFile log;
  const std::string chunk(1 << 20, 'x');
  {
    QuietStdout quiet;
    for (int i = 0; i < 50 * 9; ++i) Write(Severity::Info, std::to_string(i) + chunk);
  }
  const auto folder = log.folder.path();
  for (int i = 1; i <= 7; ++i) {
    const auto rotated = folder / ("agent." + std::to_string(i) + ".log");
    ASSERT_TRUE(std::filesystem::exists(rotated)) << rotated;
    EXPECT_LE(std::filesystem::file_size(rotated), 52428800u);
    EXPECT_GT(std::filesystem::file_size(rotated), 52428800u - (2u << 20));
  }
  EXPECT_FALSE(std::filesystem::exists(folder / "agent.8.log"));
  // The newest record is in the current file, the oldest ones are gone.
  const auto last = Records(log.path);
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.back()["message"].get<std::string>().substr(0, 3), "449");
}

// Sixteen writers at once across a rotation: every record is whole, and none is lost or doubled.
TEST_F(Log, SixteenThreadsAcrossARotationLoseNothing) {
  LogFile log;
  constexpr int kThreads = 16, kRecords = 60;
  const std::string filler(64 << 10, 'f');
  {
    QuietStdout quiet;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([&, t] {
        for (int i = 0; i < kRecords; ++i)
          Write(Severity::Info, std::to_string(t) + "-" + std::to_string(i) + "-" + filler);
      });
    for (auto& writer : writers) writer.join();
  }

  const auto folder = log.folder.path();
  ASSERT_TRUE(std::filesystem::exists(folder / "agent.1.log"));
  EXPECT_FALSE(std::filesystem::exists(folder / "agent.2.log"));
  std::set<std::string> seen;
  size_t total = 0;
  for (const auto& file : {folder / "agent.1.log", folder / "agent.log"}) {
    for (const auto& record : Records(file.string())) {
      const std::string message = record["message"].get<std::string>();
      ASSERT_GT(message.size(), filler.size());
      EXPECT_EQ(message.substr(message.size() - filler.size()), filler);
      seen.insert(message.substr(0, message.size() - filler.size()));
      ++total;
    }
  }
  EXPECT_EQ(total, static_cast<size_t>(kThreads * kRecords));
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kRecords));
}

TEST_F(Log, FilesAndFoldersGetFixedModesAndNoLinkIsFollowed) {
  TempFolder folder;
  const mode_t umask = ::umask(0);
  const std::string path = folder / "logs/agent/agent.log";
  Initialize(path, nullptr);
  Write(Severity::Info, "first");
  ::umask(umask);
  struct stat st {};
  ASSERT_EQ(::lstat((folder / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Summary(path).back(), "|info|first");

  // A link planted where the log file belongs: refused, and its target is neither created nor
  // written.
  const std::string target = folder / "target", planted = folder / "planted.log";
  std::filesystem::create_symlink(target, planted);
  EXPECT_THROW(Initialize(planted, nullptr), spdlog::spdlog_ex);
  EXPECT_FALSE(std::filesystem::exists(target));
  mvkfl::test::WriteAll(target, "keep");
  EXPECT_THROW(Initialize(planted, nullptr), spdlog::spdlog_ex);
  EXPECT_EQ(ReadAll(target), "keep");
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  // Another user's file at the name would let that user read what is logged.
  const std::string foreign = folder / "foreign.log";
  mvkfl::test::WriteAll(foreign, "");
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  EXPECT_THROW(Initialize(foreign, nullptr), spdlog::spdlog_ex);
}

namespace {

bool Root() { return ::geteuid() == 0; }

// A log folder that every user may write, beside a file only root may read.
struct SharedLogFolder {
  TempFolder folder;
  std::filesystem::path shared = folder.path() / "logs";
  std::string secret = folder / "secret";
  SharedLogFolder() {
    std::filesystem::create_directory(shared);
    ::chmod(shared.c_str(), 0777);
    mvkfl::test::WriteAll(secret, "root only");
    ::chmod(secret.c_str(), 0600);
  }
};

}  // namespace

// A FIFO at the log file's name is refused at once, never waited on.
TEST_F(Log, FifoAtTheNameIsRefusedWithoutBlocking) {
  TempFolder folder;
  const std::string path = folder / "agent.log";
  ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
  const int code = mvktest::RunInChild([&] {
    ::alarm(20);
    try {
      Initialize(path, nullptr);
    } catch (const spdlog::spdlog_ex&) {
      return 0;
    }
    return 1;
  });
  EXPECT_EQ(code, 0);
}

// In a folder another user may write, that user can move the log file away and put a file or a
// link of theirs at its name: records go on into the file the logger holds, and the rotation
// moves the planted name aside and writes only a file it made itself.
TEST_F(Log, RotationWritesOnlyFilesTheLoggerMade) {
  if (!Root()) GTEST_SKIP() << "needs root to act as a second user";
  SharedLogFolder log;
  const auto& shared = log.shared;
  const std::string& secret = log.secret;
  for (const bool link : {false, true}) {
    const std::string path = (shared / "agent.log").string();
    Initialize(path, nullptr);
    Write(Severity::Info, "before");
    ASSERT_EQ(mvktest::RunInChild([&] {
                if (!mvktest::BecomeOtherUser()) return 1;
                if (::rename(path.c_str(), (shared / "moved.log").c_str()) != 0) return 2;
                if (link) return ::symlink(secret.c_str(), path.c_str()) == 0 ? 0 : 3;
                const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                return fd >= 0 && ::fchmod(fd, 0666) == 0 && ::write(fd, "theirs", 6) == 6 && ::close(fd) == 0 ? 0 : 4;
              }),
              0);
    Write(Severity::Info, "after");
    const std::string chunk(1 << 20, 'r');
    {
      QuietStdout quiet;
      for (int i = 0; i < 51; ++i) Write(Severity::Info, std::to_string(i) + chunk);  // distinct: no duplicates
    }
    Write(Severity::Info, "newest");
    EXPECT_EQ(Summary((shared / "moved.log").string()).at(1), "|info|after");
    const auto planted = shared / "agent.1.log";
    if (link) {
      EXPECT_TRUE(std::filesystem::is_symlink(planted));
    } else {
      EXPECT_EQ(ReadAll(planted.string()), "theirs");
    }
    EXPECT_EQ(ReadAll(secret), "root only");
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    const auto records = Summary(path);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(), "|info|newest");
    Initialize("", nullptr);
    std::filesystem::remove_all(shared);
    std::filesystem::create_directory(shared);
    ::chmod(shared.c_str(), 0777);
  }
}

// Another user swaps the log file's folder for a link to a folder of root's, again and again, while
// root starts its logger: no file ever appears in root's folder.
TEST_F(Log, FolderSwappedForALinkNeverRedirectsTheFile) {
  if (!Root()) GTEST_SKIP() << "needs root to act as a second user";
  TempFolder folder;
  const auto shared = folder.path() / "shared";
  const auto guarded = folder.path() / "guarded";
  std::filesystem::create_directories(shared / "logs");
  std::filesystem::create_directory(guarded);
  ::chmod(shared.c_str(), 0777);
  ::chmod((shared / "logs").c_str(), 0777);
  ::chmod(guarded.c_str(), 0700);
  std::filesystem::create_directory_symlink(guarded, shared / "swap");
  ::lchown((shared / "swap").c_str(), mvktest::kOtherUid, mvktest::kOtherUid);
  const pid_t swapper = ::fork();
  if (swapper == 0) {
    if (!mvktest::BecomeOtherUser()) ::_exit(1);
    const int at = ::open(shared.c_str(), O_RDONLY | O_DIRECTORY);
    for (;;) ::renameat2(at, "logs", at, "swap", RENAME_EXCHANGE);
  }
  const std::string path = (shared / "logs" / "agent.log").string();
  for (int round = 0; round < 300; ++round) {
    try {
      Initialize(path, nullptr);
      Write(Severity::Info, "root's record");
    } catch (const spdlog::spdlog_ex&) {
    }
  }
  ::kill(swapper, SIGKILL);
  ::waitpid(swapper, nullptr, 0);
  Initialize("", nullptr);
  EXPECT_TRUE(std::filesystem::is_empty(guarded));
}

// Another user who may write the log folder moves the log file away and plants a link to root's
// file, or a file of their own, at its name again and again while the sink rotates: root's file is
// never truncated or written, and nothing of root's reaches the other user's files.
TEST_F(Log, RotationRacingAPlanterWritesOnlyItsOwnFiles) {
  if (!Root()) GTEST_SKIP() << "needs root to act as a second user";
  SharedLogFolder log;
  const auto& shared = log.shared;
  const std::string& secret = log.secret;
  const std::string path = (shared / "agent.log").string();
  auto logger = std::make_shared<spdlog::logger>("race", detail::MakeLogFileSink(path, 300, 3));
  logger->set_pattern("%v");
  logger->set_error_handler([](const std::string&) {});  // a record lost to the planter is no failure here
  const pid_t planter = ::fork();
  if (planter == 0) {
    if (!mvktest::BecomeOtherUser()) ::_exit(1);
    for (unsigned i = 0;; ++i) {
      ::rename(path.c_str(), (shared / ("away" + std::to_string(i % 8))).c_str());
      if (i % 2 == 0) {
        ::symlink(secret.c_str(), path.c_str());
      } else {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) ::close(fd);
      }
    }
  }
  for (int i = 0; i < 3000; ++i) logger->info("root's record {}", i);
  ::kill(planter, SIGKILL);
  ::waitpid(planter, nullptr, 0);
  logger.reset();
  EXPECT_EQ(ReadAll(secret), "root only");
  for (const auto& entry : std::filesystem::directory_iterator(shared)) {
    struct stat st {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    if (st.st_uid != 0) {
      EXPECT_TRUE(S_ISLNK(st.st_mode) || st.st_size == 0) << entry.path() << " holds what root wrote";
    } else {
      EXPECT_EQ(st.st_mode & 07777, 0640u) << entry.path();
    }
  }
}
