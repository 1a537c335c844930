/*
 * Checks two per-thread texts: the name kept by SetName and the description kept by the detail
 * functions. Fresh threads show that neither is inherited from the creating thread.
 */
#include <gtest/gtest.h>
#include <mvkfl/thread/thread.h>
#include <mvkfl/util/exception.h>

#include <thread>

using namespace mvkfl::thread;

TEST(ThreadName, NameIsPerThreadAndEmptyOnANewThread) {
  EXPECT_EQ(GetName(), "");
  SetName("creator");
  EXPECT_EQ(GetName(), "creator");
  std::string seen = "unset";
  // Joining before seen is read makes the other thread's write visible and keeps the captured
  // reference valid.
  std::thread([&] { seen = GetName(); }).join();
  EXPECT_EQ(seen, "");
  SetName("");
  EXPECT_EQ(GetName(), "");
}

TEST(ThreadName, DescriptionIsKeptWholeAndEmptyOnANewThread) {
  // Longer than the 15 characters Linux allows for a thread name, so a cut-off text would be
  // noticed.
  const std::string name = "pool::a-task-name-of-30-bytes!";
  ASSERT_EQ(name.size(), 30u);
  detail::SetThreadDescription(name);
  EXPECT_EQ(detail::GetThreadDescription(), name);
  std::string seen = "unset";
  std::thread([&] { seen = detail::GetThreadDescription(); }).join();
  EXPECT_EQ(seen, "");
}

TEST(ThreadName, RestoreGivesBackTheDescriptionFoundFirst) {
  detail::SetThreadDescription("first");
  detail::SetThreadDescription("second \xE2\x82\xAC");
  EXPECT_EQ(detail::GetThreadDescription(), "second \xE2\x82\xAC");
  // Goes back to the text from before the first change, not to "first", the one before the latest
  // change.
  detail::RestoreThreadDescription();
  EXPECT_EQ(detail::GetThreadDescription(), "");  // empty before the first change
  std::thread([] {
    detail::RestoreThreadDescription();  // nothing kept yet: stays empty
    EXPECT_EQ(detail::GetThreadDescription(), "");
  }).join();
}
