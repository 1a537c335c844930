/*
 * Checks the text form of the username source, where values 2 and -1 give an empty string, and the
 * initial state of the log callback.
 */
#include "../src/authority_communicator/username_source.h"

#include <mvkreg/log.h>

#include <gtest/gtest.h>

namespace {

using mvkreg::authority::UsernameSource;
namespace UsernameSourceEx = mvkreg::authority::UsernameSourceEx;

TEST(UsernameSource, TextIsTheEnumeratorNameOrEmpty) {
  EXPECT_EQ(UsernameSourceEx::to_string(UsernameSource::DEPLOYMENT_PROPS), "DEPLOYMENT_PROPS");
  EXPECT_EQ(UsernameSourceEx::to_string(UsernameSource::USER_DETECTION), "USER_DETECTION");
  EXPECT_EQ(UsernameSourceEx::to_string(static_cast<UsernameSource>(2)), "");
  EXPECT_EQ(UsernameSourceEx::to_string(static_cast<UsernameSource>(-1)), "");
}

// This holds only while no earlier test in the same process leaves a callback set.
TEST(RegistrationLog, CallbackIsEmptyUntilTheHostSetsIt) { EXPECT_FALSE(mvkreg::log::callback); }

}  // namespace
