#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

extern char** environ;

// The check runs in a program of its own: this test program maps whatever gtest and the test
// support pull in.
TEST(ConsoleStart, LibzipIsLoadedOnlyByTheFirstArchiveCall) {
  char* argv[] = {const_cast<char*>(MVKCLI_LIBZIP_ON_FIRST_USE), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);  // the command's answer
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: libzip, libcrypto or libbz2 mapped at start, 2: mapped by a console "
                                       "command, 3: writing an archive failed, 4: not mapped after it, "
                                       "5: reading it back failed";
}
