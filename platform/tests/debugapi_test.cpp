/*
 * Checks that IsDebuggerPresent follows the real tracer state: a forked child attaches to the test
 * process, and two pipes order the steps so that the parent asks only while the child is still
 * attached.
 */
#include <gtest/gtest.h>
#include <win32/windows.h>

#include <csignal>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

TEST(Debugger, PresentWhileATracerIsAttached) {
  EXPECT_FALSE(IsDebuggerPresent());
  int attached[2], done[2];
  ASSERT_EQ(::pipe(attached), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    // PTRACE_SEIZE attaches without stopping the parent, which has to keep running to read this
    // byte.
    char byte = ::ptrace(PTRACE_SEIZE, parent, nullptr, nullptr) == 0 ? 'y' : 'n';
    (void)!::write(attached[1], &byte, 1);
    (void)!::read(done[0], &byte, 1);
    ::_exit(0);  // the tracee is released when its tracer ends
  }
  char byte = 0;
  ASSERT_EQ(::read(attached[0], &byte, 1), 1);
  if (byte != 'y') {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    GTEST_SKIP() << "this machine does not allow tracing the parent process";
  }
  EXPECT_TRUE(IsDebuggerPresent());
  (void)!::write(done[1], "x", 1);
  ::waitpid(child, nullptr, 0);
  for (int fd : {attached[0], attached[1], done[0], done[1]}) ::close(fd);
}
