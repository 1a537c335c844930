/*
 * Checks how the library reports errors: an exception that composes a text from message, file and
 * line, and a Result that holds either a value or a failure reason. The Result tests follow one
 * object through reading, moving, copying and assignment, and look at the source as well as the
 * target. A moved-from Result keeps its kind, value or failure, but loses its content, and Get on
 * it throws.
 */
#include <gtest/gtest.h>
#include <mvkfl/util/exception.h>
#include <mvkfl/util/result.h>

#include <stdexcept>
#include <string>
#include <vector>

using mvkfl::Result;
using mvkfl::util::Exception;

TEST(Exception, WhatIsTheBareMessageTextIsComposed) {
  Exception e("m", "f", 7);
  EXPECT_STREQ(e.what(), "m");
  // what() stays the bare message, and the place is added only in text. A negative line is printed
  // as it is.
  EXPECT_EQ(e.text, "m (f:7)");
  EXPECT_EQ(Exception("m", "f", -1).text, "m (f:-1)");
  Exception ipc("IPC file name must not be empty.", "src/network/ipc/address", 41);
  EXPECT_EQ(ipc.text, "IPC file name must not be empty. (src/network/ipc/address:41)");
  Exception copy = ipc;
  EXPECT_EQ(copy.text, ipc.text);
  EXPECT_EQ(copy.line, 41);
}

namespace {

// Returns the message that Get throws. Only std::runtime_error is caught, so an exception of
// another kind would fail the calling test.
std::string GetMessage(Result<std::string>& r) {
  try {
    r.Get();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no throw";
}

}  // namespace

TEST(Result, ValueAndMove) {
  Result<std::string> r(std::string("value"));
  ASSERT_TRUE(r.HasValue());
  EXPECT_EQ(r.Get(), "value");
  EXPECT_EQ(r.Reason(), "");
  Result<std::string> taken(std::move(r));
  EXPECT_EQ(taken.Get(), "value");
  EXPECT_TRUE(r.HasValue());  // still "has" a value, but it was moved out
  EXPECT_EQ(GetMessage(r), "Result<>.Get() was called on a result that has moved it's value.");
}

TEST(Result, Failures) {
  auto failing = Result<std::string>::Failure("disk on fire");
  EXPECT_FALSE(failing.HasValue());
  EXPECT_EQ(failing.Reason(), "disk on fire");
  EXPECT_EQ(GetMessage(failing), "Result<>.Get() was called on a failing result with reason: disk on fire");
  Result<std::string> moved(std::move(failing));
  EXPECT_EQ(moved.Reason(), "disk on fire");
  // Moving takes the reason away but does not turn the failure into a success, so the message
  // below ends after the colon.
  EXPECT_FALSE(failing.HasValue());
  EXPECT_EQ(failing.Reason(), "");
  EXPECT_EQ(GetMessage(failing), "Result<>.Get() was called on a failing result with reason: ");
}

TEST(Result, CopyAndAssignKeepTheActiveAlternative) {
  Result<std::vector<int>> a(std::vector<int>{1, 2});
  Result<std::vector<int>> b = Result<std::vector<int>>::Failure("x");
  // The assignment replaces a failure by a value, and the one two lines below does the reverse.
  // The last check shows that b has its own vector, which is untouched when a becomes a failure.
  b = a;
  EXPECT_EQ(b.Get().size(), 2u);
  a = Result<std::vector<int>>::Failure("y");
  EXPECT_EQ(a.Reason(), "y");
  EXPECT_EQ(b.Get()[1], 2);
}

TEST(Result, Void) {
  Result<void> ok;
  EXPECT_TRUE(ok.HasValue());
  EXPECT_EQ(ok.Reason(), "");
  auto bad = Result<void>::Failure("why");
  EXPECT_FALSE(bad.HasValue());
  EXPECT_EQ(bad.Reason(), "why");
}
