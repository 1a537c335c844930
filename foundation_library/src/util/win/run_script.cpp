#include <mvkfl/process/run_script.h>
#include <mvkfl/string/string.h>

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <future>
#include <limits>
#include <stdexcept>

#include "util/win/channel.h"
#include "util/win/handle.h"
#include "util/win/system_text.h"

namespace mvkfl::process {

namespace {

using detail::Channel;
using detail::Pipe;
using detail::SystemText;
using Clock = std::chrono::steady_clock;

constexpr DWORD kPollMilliseconds = 100;
constexpr DWORD kExitWaitMilliseconds = 5000;

bool IsEndOfStream(DWORD code) {
  return code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA ||
         code == ERROR_OPERATION_ABORTED;
}

std::string UnixLineEnds(std::string text) { return string::Replace(text, "\r\n", "\n"); }

void WINAPI OnReadCompleted(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
  Channel& channel = *reinterpret_cast<detail::ReadRecord*>(overlapped)->channel;
  channel.completion = {error, bytes};
  SetEvent(channel.event.get());
}

// One run: the channels, the child and the two tasks. Tearing it down ends a child that still
// runs, then waits for the tasks before any handle they use is closed.
class ScriptRun {
 public:
  ScriptRun(const std::string& script, unsigned timeoutSeconds, const ManualResetEvent& reset)
      : script_(script), timeoutSeconds_(timeoutSeconds), reset_(reset) {}
  ScriptRun(const ScriptRun&) = delete;
  ScriptRun& operator=(const ScriptRun&) = delete;

  ~ScriptRun() {
    DWORD code = 0;
    if (process_ && GetExitCodeProcess(process_.get(), &code) && code == STILL_ACTIVE)
      TerminateProcess(process_.get(), 1);  // frees a writer blocked on a child that stopped reading
    // Nothing the script started outlives the run, whether it ended, timed out or was stopped.
    if (job_) TerminateJobObject(job_.get(), 1);
    if (writer_.valid()) writer_.wait();
    if (waiter_.valid()) waiter_.wait();
  }

  std::pair<std::string, std::string> Run() {
    StartChild();
    if (timeoutSeconds_ == 0) throw std::runtime_error("RunScript failure. Error: Timeout cannot be zero.");

    writer_ = std::async(std::launch::async, [this] { WriteScript(); });
    waiter_ = std::async(std::launch::async, [this] { return WaitForChild(); });

    // A waiter that has not reported in time has not seen the output complete.
    bool outputCompleted = false;
    const std::chrono::seconds limit(timeoutSeconds_);
    if (writer_.wait_for(limit) == std::future_status::ready) writer_.get();
    if (waiter_.wait_for(limit) == std::future_status::ready) outputCompleted = waiter_.get();

    if (WaitForSingleObject(process_.get(), kExitWaitMilliseconds) != WAIT_OBJECT_0)
      throw std::runtime_error("Failed to wait for process to complete : " + SystemText());
    if (!outputCompleted) {
      if (reset_.IsSignaled())
        throw std::runtime_error("Child process failed. Error: The process was stopped by a reset event.");
      throw std::runtime_error(fmt::format(
          "Child process failed. Error: The process took longer than the allowed duration of {} seconds.",
          timeoutSeconds_));
    }
    DWORD exitCode = 0;
    if (!GetExitCodeProcess(process_.get(), &exitCode))
      throw std::runtime_error("Failed to retrieve process exit code : " + SystemText());
    if (exitCode != 0)
      throw std::runtime_error(
          fmt::format("Child process failed. Error: {} Error Code: {}", UnixLineEnds(error_.text), exitCode));
    return {UnixLineEnds(output_.text), error_.text};
  }

 private:
  void StartChild() {
    std::u16string commandLine = u"powershell -OutputFormat Text -NoProfile -Command -";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input_.pipe.server.get();
    startup.hStdOutput = output_.pipe.client.get();
    startup.hStdError = error_.pipe.client.get();
    PROCESS_INFORMATION info{};
    // A group of its own, which a job can join: the job then ends everything the script started,
    // also what left the group or the session.
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP, nullptr,
                        nullptr, &startup, &info))
      throw std::runtime_error("Failed to launch process : " + SystemText());
    job_.reset(CreateJobObjectW(nullptr, nullptr));
    if (job_ && !AssignProcessToJobObject(job_.get(), info.hProcess)) job_.reset();
    CloseHandle(info.hThread);
    process_.reset(info.hProcess);
    // The child holds these now; our copies would keep its streams from ending.
    input_.pipe.server.reset();
    output_.pipe.client.reset();
    error_.pipe.client.reset();
  }

  void WriteScript() {
    HANDLE pipe = input_.pipe.client.get();
    const DWORD size = static_cast<DWORD>(std::min<size_t>(script_.size(), std::numeric_limits<DWORD>::max()));
    OVERLAPPED overlapped{};
    DWORD written = 0;
    BOOL ok = WriteFile(pipe, script_.data(), size, nullptr, &overlapped);
    if (ok || GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(pipe, &overlapped, &written, TRUE);
    if (!ok) {
      const DWORD code = GetLastError();
      if (code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA) return;  // the child has gone or stopped reading
      throw std::runtime_error("Failed to write to process stdin: " + SystemText(code));
    }
    if (written < script_.size()) throw std::runtime_error("Failed to write complete script to process stdin");
    input_.pipe.client.reset();  // the end of the script
  }

  bool WaitForChild() {
    const bool completed = WaitForOutput();
    if (!completed) {
      CancelIoEx(output_.pipe.server.get(), nullptr);
      CancelIoEx(error_.pipe.server.get(), nullptr);
      if (ChildRunning() && !TerminateProcess(process_.get(), 1)) {
        const DWORD code = GetLastError();
        if (code != ERROR_ACCESS_DENIED || ChildRunning())
          throw std::runtime_error("Failed to terminate process : " + SystemText(code));
      }
      // Its children too: one that holds the output open would keep the reads from ending.
      if (job_) TerminateJobObject(job_.get(), 1);
    }
    return completed;
  }

  bool ChildRunning() const {
    DWORD code = 0;
    return GetExitCodeProcess(process_.get(), &code) && code == STILL_ACTIVE;
  }

  // Reads are started and completed on this thread only: completion routines run in its
  // alertable sleeps.
  bool WaitForOutput() {
    deadline_ = Clock::now() + std::chrono::seconds(timeoutSeconds_);
    bool outputEnded = StartRead(output_);
    bool errorEnded = StartRead(error_);
    while ((!outputEnded || !errorEnded) && !reset_.IsSignaled()) {
      if (Clock::now() >= deadline_) break;
      SleepEx(kPollMilliseconds, TRUE);
      if (!outputEnded) outputEnded = PollChannel(output_);
      if (!errorEnded) errorEnded = PollChannel(error_);
      if (ChildRunning()) continue;
      // The child has ended: collect what is left, then stop the reads.
      for (auto [channel, ended] : {std::pair{&output_, &outputEnded}, std::pair{&error_, &errorEnded}}) {
        if (*ended) continue;
        *ended = PollChannel(*channel);
        CancelIoEx(channel->pipe.server.get(), nullptr);
      }
      SleepEx(0, TRUE);
      if (!outputEnded) PollChannel(output_);
      if (!errorEnded) PollChannel(error_);
      outputEnded = errorEnded = true;
    }
    return outputEnded && errorEnded;
  }

  // True when the stream has ended.
  bool StartRead(Channel& channel) {
    channel.completion = {};
    if (ReadFileEx(channel.pipe.server.get(), channel.buffer, Channel::kBufferSize, &channel.read.overlapped,
                   &OnReadCompleted))
      return false;
    const DWORD code = GetLastError();
    if (IsEndOfStream(code)) return true;
    if (code == ERROR_IO_PENDING) return false;
    throw std::runtime_error("Failed to read process output : " + SystemText(code));
  }

  // Takes the completed reads of the channel; true when the stream has ended.
  bool PollChannel(Channel& channel) {
    for (;;) {
      if (reset_.IsSignaled() || Clock::now() >= deadline_) return false;
      const DWORD wait = WaitForSingleObject(channel.event.get(), 0);
      if (wait == WAIT_TIMEOUT) return false;
      if (wait != WAIT_OBJECT_0) throw std::runtime_error("Failed to wait for read event : " + SystemText());
      const detail::Completion done = channel.completion;
      if (done.error == ERROR_SUCCESS && done.bytes > 0) {
        channel.text.append(channel.buffer, done.bytes);
        if (StartRead(channel)) return true;
        SleepEx(0, TRUE);
        continue;
      }
      if (done.error == ERROR_SUCCESS || IsEndOfStream(done.error)) {
        SleepEx(0, TRUE);
        return true;
      }
      throw std::runtime_error("Failed to read process output : " + SystemText(done.error));
    }
  }

  const std::string& script_;
  const unsigned timeoutSeconds_;
  const ManualResetEvent& reset_;
  Clock::time_point deadline_;
  Channel input_{Pipe::ChildEnd::Server};
  Channel output_{Pipe::ChildEnd::Client};
  Channel error_{Pipe::ChildEnd::Client};
  util::detail::Handle process_;
  util::detail::Handle job_;
  // Last, so that they are gone before the handles they use.
  std::future<void> writer_;
  std::future<bool> waiter_;
};

}  // namespace

std::pair<std::string, std::string> RunScript(const std::string& script, unsigned timeoutSeconds,
                                              const ManualResetEvent& reset) {
  return ScriptRun(script, timeoutSeconds, reset).Run();
}

std::pair<std::string, std::string> RunCommand(const std::vector<std::string>&, const std::string&, unsigned,
                                               const ManualResetEvent&) {
  throw std::runtime_error("RunCommand failure. Error: Not implemented on Windows.");
}

}  // namespace mvkfl::process
