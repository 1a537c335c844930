#include <gtest/gtest.h>
#include <win32/windows.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Each test uses pipe names of its own.
std::u16string PipeName(const std::u16string& name) { return u"\\\\.\\pipe\\mvk-test-" + name; }

// Owns both ends of one byte-mode pipe whose data runs from client to server. The server must be
// created first, since OPEN_EXISTING finds only a name that exists. A failed end holds
// INVALID_HANDLE_VALUE and is skipped on closing. Pass it by reference: a copy would close the
// same handles again.
struct Pipe {
  explicit Pipe(const std::u16string& name, bool inheritServer = false, bool inheritClient = false) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // The overlapped flag is what lets ReadFileEx work on this end, and the instance limit of 1 is
    // what makes a second server or client busy.
    server = CreateNamedPipeW(PipeName(name).c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE, 1,
                              0, 0, 0, inheritServer ? &inherit : nullptr);
    client = CreateFileW(PipeName(name).c_str(), GENERIC_WRITE, 0, inheritClient ? &inherit : nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  }
  ~Pipe() {
    CloseServer();
    CloseClient();
  }
  // Resetting the handle makes a second call harmless, so a test may close an end early and leave
  // the rest to the destructor.
  void CloseServer() {
    if (server != INVALID_HANDLE_VALUE) CloseHandle(server);
    server = INVALID_HANDLE_VALUE;
  }
  void CloseClient() {
    if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
    client = INVALID_HANDLE_VALUE;
  }
  HANDLE server, client;
};

// ReadFileEx keeps pointers to the OVERLAPPED and the buffer while the read is pending, so a
// record must not be moved or reused before its routine has run.
struct Read {
  OVERLAPPED overlapped{};  // first: the routine finds the record from it
  char buffer[64];
  // Needs no lock: the routine runs on the same thread that later looks at the count.
  int calls = 0;
  DWORD error = 0, bytes = 0;
  std::thread::id thread;
};

void WINAPI OnRead(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
  auto* read = reinterpret_cast<Read*>(overlapped);
  ++read->calls;
  read->error = error;
  read->bytes = bytes;
  read->thread = std::this_thread::get_id();
}

// TRUE means only that the read was queued; its result comes through OnRead. After FALSE the
// routine will not run, and GetLastError has the reason.
BOOL Start(HANDLE server, Read& read) {
  return ReadFileEx(server, read.buffer, sizeof read.buffer, &read.overlapped, &OnRead);
}

// Returns the byte count on success and the error code on failure, so the caller compares with
// whichever it expects: 5 for "hello", ERROR_NO_DATA when the reader has gone.
DWORD WriteAll(HANDLE client, const std::string& data) {
  OVERLAPPED overlapped{};
  DWORD written = 0;
  // An overlapped write may finish at once or stay pending. Both cases go through
  // GetOverlappedResult, which waits and supplies the count, so WriteFile gets a null count
  // pointer.
  if (WriteFile(client, data.data(), static_cast<DWORD>(data.size()), nullptr, &overlapped) ||
      GetLastError() == ERROR_IO_PENDING)
    if (GetOverlappedResult(client, &overlapped, &written, TRUE)) return written;
  return GetLastError();
}

// Everything up to the end of the stream, read with completion routines on this thread.
std::string ReadToEnd(HANDLE server) {
  std::string text;
  for (;;) {
    Read read;
    // Once the client is closed and the data is drained, the read itself can fail to start, which
    // counts as the end of the stream too.
    if (!Start(server, read)) return text;
    // Another routine could also end the sleep, so only the record's count shows that this read is
    // done. Ten seconds without a completion adds a marker that makes the caller's comparison fail
    // instead of hanging.
    while (read.calls == 0)
      if (SleepEx(10000, TRUE) != WAIT_IO_COMPLETION) return text + "<no completion>";
    if (read.error != ERROR_SUCCESS) return text;
    text.append(read.buffer, read.bytes);
  }
}

struct Child {
  // Runs command with the pipe's client end as standard output (and error) and standard input
  // from /dev/null.
  Child(std::u16string command, HANDLE out, DWORD flags = 0) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = out != nullptr ? STARTF_USESTDHANDLES : 0;
    startup.hStdOutput = startup.hStdError = out;
    started =
        CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &startup, &info);
    if (started) CloseHandle(info.hThread);
  }
  ~Child() {
    if (started) CloseHandle(info.hProcess);
  }
  DWORD ExitCode() {
    DWORD code = 0;
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    return code;
  }
  PROCESS_INFORMATION info{};
  BOOL started;
};

}  // namespace

TEST(NamedPipe, NamesHaveOneInstanceAndOneClient) {
  Pipe pipe(u"names");
  ASSERT_NE(pipe.server, INVALID_HANDLE_VALUE);
  ASSERT_NE(pipe.client, INVALID_HANDLE_VALUE);
  // The calls are stored, not made here, so that each runs just before its own GetLastError and no
  // later call can overwrite the error.
  struct {
    const char* what;
    std::function<HANDLE()> call;
    DWORD error;
  } cases[] = {
      {"second instance, other case",
       [] { return CreateNamedPipeW(u"\\\\.\\PIPE\\MVK-TEST-NAMES", PIPE_ACCESS_INBOUND, 0, 1, 0, 0, 0, nullptr); },
       ERROR_PIPE_BUSY},
      {"second client",
       [] { return CreateFileW(PipeName(u"names").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr); },
       ERROR_PIPE_BUSY},
      {"unknown name",
       [] { return CreateFileW(PipeName(u"none").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr); },
       ERROR_FILE_NOT_FOUND},
      {"not a pipe name",
       [] { return CreateNamedPipeW(u"\\\\.\\pipes\\x", PIPE_ACCESS_INBOUND, 0, 1, 0, 0, 0, nullptr); },
       ERROR_INVALID_NAME},
      {"message mode",
       [] {
         return CreateNamedPipeW(PipeName(u"m").c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_MESSAGE, 1, 0, 0, 0, nullptr);
       },
       ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), INVALID_HANDLE_VALUE) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }

  // Closing the server end removes the name.
  pipe.CloseServer();
  // The client end is still open, yet the answer changes from busy to not found: the name lives as
  // long as the server end.
  EXPECT_EQ(CreateFileW(PipeName(u"names").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(NamedPipe, InboundClientCannotRead) {
  HANDLE server = CreateNamedPipeW(PipeName(u"in").c_str(), PIPE_ACCESS_INBOUND, 0, 1, 0, 0, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  EXPECT_EQ(CreateFileW(PipeName(u"in").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(server);
}

TEST(OverlappedIo, CompletionRunsOnlyInTheIssuingThreadsAlertableSleep) {
  Pipe pipe(u"alertable");
  Read read;
  ASSERT_TRUE(Start(pipe.server, read));
  EXPECT_EQ(WriteAll(pipe.client, "hello"), 5u);
  // Neither a plain sleep on the right thread nor an alertable sleep on another thread may run the
  // routine, although the data has already been written.
  SleepEx(100, FALSE);
  std::thread([] { EXPECT_EQ(SleepEx(100, TRUE), 0u); }).join();
  EXPECT_EQ(read.calls, 0);
  EXPECT_EQ(SleepEx(5000, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(read.calls, 1);
  EXPECT_EQ(read.error, 0u);
  EXPECT_EQ(std::string(read.buffer, read.bytes), "hello");
  EXPECT_EQ(read.thread, std::this_thread::get_id());
  EXPECT_EQ(SleepEx(0, TRUE), 0u);  // nothing queued
}

TEST(OverlappedIo, CancelAbortsAPendingReadAndEndOfStreamIsABrokenPipe) {
  Pipe pipe(u"cancel");
  Read read;
  ASSERT_TRUE(Start(pipe.server, read));
  // A null OVERLAPPED cancels every pending request on the handle. The cancelled read still
  // reports through OnRead, with no bytes.
  EXPECT_TRUE(CancelIoEx(pipe.server, nullptr));
  EXPECT_EQ(SleepEx(5000, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(read.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(read.bytes, 0u);
  EXPECT_FALSE(CancelIoEx(pipe.server, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));

  Read pending;
  ASSERT_TRUE(Start(pipe.server, pending));
  // The end of the stream shows in two ways: the pending read completes with the error, while a
  // read begun later fails at the start and gets no completion.
  pipe.CloseClient();
  EXPECT_EQ(SleepEx(5000, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(pending.error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
  Read after;
  EXPECT_FALSE(Start(pipe.server, after));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

TEST(OverlappedIo, LargeWriteCompletesWhileTheReaderDrains) {
  Pipe pipe(u"large");
  // One mebibyte is meant to be more than the pipe takes at once, so the write stays pending. The
  // pattern differs between neighbouring 64-byte reads (byte 0 is 0, byte 64 is 448 mod 256 =
  // 192), so a lost or swapped piece shows.
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED overlapped{};
  overlapped.hEvent = done;
  ASSERT_FALSE(WriteFile(pipe.client, data.data(), static_cast<DWORD>(data.size()), nullptr, &overlapped));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  DWORD written = 0;
  EXPECT_FALSE(GetOverlappedResult(pipe.client, &overlapped, &written, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
  // This thread has to drain the pipe, so another waits for the write and then closes the client,
  // which lets ReadToEnd finish. The event is manual-reset and therefore still set after the first
  // wait.
  std::thread closer([&] {
    EXPECT_TRUE(GetOverlappedResult(pipe.client, &overlapped, &written, TRUE));
    EXPECT_EQ(WaitForSingleObject(done, 0), WAIT_OBJECT_0);
    pipe.CloseClient();
  });
  EXPECT_EQ(ReadToEnd(pipe.server), data);
  closer.join();
  EXPECT_EQ(written, data.size());
  CloseHandle(done);

  // Writing to a pipe whose reader has gone.
  Pipe gone(u"gone");
  gone.CloseServer();
  EXPECT_EQ(WriteAll(gone.client, "x"), static_cast<DWORD>(ERROR_NO_DATA));
}

TEST(Event, AutoAndManualReset) {
  HANDLE automatic = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  HANDLE manual = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);  // the wait cleared it
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ResetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 50), WAIT_TIMEOUT);
  std::thread setter([&] {
    std::this_thread::sleep_for(50ms);
    SetEvent(automatic);
  });
  EXPECT_EQ(WaitForSingleObject(automatic, 10000), WAIT_OBJECT_0);
  setter.join();
  CloseHandle(automatic);
  CloseHandle(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, u"named"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

// Alike for a child spawned directly and for one beneath a keeper (a new process group).
TEST(Process, ExitCodesAndTermination) {
  for (const DWORD flags : {DWORD{0}, DWORD{CREATE_NEW_PROCESS_GROUP}}) {
    SCOPED_TRACE(flags);
    struct {
      std::u16string command;
      DWORD code;
    } cases[] = {{u"/bin/true", 0}, {u"sh -c \"exit 3\"", 3}, {u"sh -c \"kill -TERM $$\"", 128 + 15}};
    for (auto& c : cases) {
      Child child(c.command, nullptr, flags);
      ASSERT_TRUE(child.started);
      EXPECT_EQ(child.ExitCode(), c.code);
    }

    Child sleeper(u"sleep 30", nullptr, flags);
    ASSERT_TRUE(sleeper.started);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(sleeper.info.hProcess, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(sleeper.info.hProcess, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(TerminateProcess(sleeper.info.hProcess, 7));
    EXPECT_EQ(sleeper.ExitCode(), 7u);
    EXPECT_FALSE(TerminateProcess(sleeper.info.hProcess, 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    Child missing(u"no-such-program-here", nullptr, flags);
    EXPECT_FALSE(missing.started);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  }
}

// A job ends what its process started even after that process has ended and the descendant has
// left its session, and TerminateJobObject returns only once it is gone.
TEST(Process, AJobEndsDescendantsThatLeftTheSession) {
  Pipe out(u"job-escape", false, true);
  Child child(u"sh -c \"setsid sh -c 'exec sleep 311' </dev/null >/dev/null 2>&1 & echo $!; exit 4\"",
              out.client, CREATE_NEW_PROCESS_GROUP);
  ASSERT_TRUE(child.started);
  out.CloseClient();
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  ASSERT_NE(job, nullptr);
  ASSERT_TRUE(AssignProcessToJobObject(job, child.info.hProcess));
  const pid_t escaped = std::stoi(ReadToEnd(out.server));
  EXPECT_EQ(child.ExitCode(), 4u);
  EXPECT_EQ(::kill(escaped, 0), 0) << "the descendant should still run";
  EXPECT_TRUE(TerminateJobObject(job, 1));
  EXPECT_NE(::kill(escaped, 0), 0);
  EXPECT_EQ(errno, ESRCH);
  CloseHandle(job);

  Child direct(u"/bin/true", nullptr);
  HANDLE other = CreateJobObjectW(nullptr, nullptr);
  EXPECT_FALSE(AssignProcessToJobObject(other, direct.info.hProcess));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  CloseHandle(other);
}

TEST(Process, CommandLineIsSplitByTheWindowsRules) {
  Pipe pipe(u"args", false, true);
  Child child(uR"(sh -c "printf '[%s]' \"$@\"" x "a b" c\"d e\\f "g\\" h "i""j")", pipe.client);
  ASSERT_TRUE(child.started);
  // The child has its own copy by now. If this one stayed open, ReadToEnd would not see the end of
  // the stream.
  pipe.CloseClient();
  EXPECT_EQ(ReadToEnd(pipe.server), R"([a b][c"d][e\\f][g\][h][i"j])");
  EXPECT_EQ(child.ExitCode(), 0u);
}

TEST(Process, OnlyTheStandardHandlesReachTheChild) {
  Pipe out(u"fd-out", false, true);
  Pipe other(u"fd-other", true, true);  // inheritable, but not passed
  const int raw = ::open("/dev/null", O_RDONLY);  // a descriptor without close-on-exec
  // $$ is the shell's own process id, so the listing shows the descriptors of the process started
  // here. A fourth line would mean that a pipe end or raw had come through.
  Child child(u"sh -c \"ls /proc/$$/fd\"", out.client);
  ASSERT_TRUE(child.started);
  out.CloseClient();
  EXPECT_EQ(ReadToEnd(out.server), "0\n1\n2\n");
  EXPECT_EQ(child.ExitCode(), 0u);
  ::close(raw);
}
