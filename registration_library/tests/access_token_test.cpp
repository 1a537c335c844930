#include <mvkreg/access_token.h>

#include <gtest/gtest.h>

#include <mvktest/error_of.h>

namespace {

using mvkreg::AccessToken;
using nlohmann::json;
using namespace std::chrono;

const std::string kPrefix = "Failed to parse access token from JSON: '";

system_clock::time_point At(system_clock::duration sinceEpoch) { return system_clock::time_point(sinceEpoch); }

std::string ExpiryText(system_clock::time_point expiration) {
  json j;
  mvkreg::to_json(j, AccessToken{"t", expiration});
  return j.at("expiration").get<std::string>();
}

TEST(AccessTokenJson, WritesTokenAndExpiryAsDecimalSecondsInAString) {
  const auto expiration = sys_days{year{2024} / 3 / 1} + hours{12} + milliseconds{999};
  json j = {{"other", 1}};
  mvkreg::to_json(j, AccessToken{"abc", expiration});
  EXPECT_EQ(j.dump(), R"({"expiration":"1709294400","token":"abc"})");

  const auto back = j.get<AccessToken>();
  EXPECT_EQ(back.token, "abc");
  EXPECT_EQ(back.expiration, sys_days{year{2024} / 3 / 1} + hours{12});
}

TEST(AccessTokenJson, ExpiryTextTruncatesTowardZero) {
  EXPECT_EQ(ExpiryText(At(seconds{0})), "0");
  EXPECT_EQ(ExpiryText(At(milliseconds{-500})), "0");
  EXPECT_EQ(ExpiryText(At(milliseconds{-1500})), "-1");
  EXPECT_EQ(ExpiryText(At(nanoseconds{1999999999})), "1");
}

TEST(AccessTokenJson, ExpiriesAfter2038ReadBack) {
  const auto last = sys_days{year{2038} / 1 / 19} + hours{3} + minutes{14} + seconds{7};
  ASSERT_EQ(ExpiryText(last), "2147483647");
  EXPECT_EQ(json({{"token", "t"}, {"expiration", "2147483647"}}).get<AccessToken>().expiration, last);

  json beyond;
  mvkreg::to_json(beyond, AccessToken{"t", last + seconds{1}});
  EXPECT_EQ(beyond.at("expiration"), "2147483648");
  EXPECT_EQ(beyond.get<AccessToken>().expiration, last + seconds{1});
  // Every second the clock holds reads back and writes back the same; one more is refused.
  const long long most = std::chrono::duration_cast<seconds>(system_clock::duration::max()).count();
  ASSERT_EQ(most, 9223372036LL);
  for (const long long edge : {most, -most}) {
    const std::string text = std::to_string(edge);
    const AccessToken read = json({{"token", "t"}, {"expiration", text}}).get<AccessToken>();
    EXPECT_EQ(read.expiration.time_since_epoch(), seconds{edge}) << text;
    EXPECT_EQ(ExpiryText(read.expiration), text);
    EXPECT_EQ(mvkreg::AccessTokenEx::IsExpired(read), edge < 0) << text;
    EXPECT_EQ(mvkreg::AccessTokenEx::TimeToReauth(read).count() > 0, edge > 0) << text;
  }
  for (const std::string text : {"9223372037", "-9223372037", "9300000000", "922337203686", "-922337203686"}) {
    AccessToken token;
    EXPECT_EQ(mvktest::ErrorOf<std::runtime_error>(
                  [&] { mvkreg::from_json(json({{"token", "t"}, {"expiration", text}}), token); }),
              kPrefix + "Unable to parse time: '" + text + "''")
        << text;
  }
}

TEST(AccessTokenJson, ExpiryTextIsReadLikeStrtolOverTheWholeText) {
  struct Case {
    std::string text;
    bool ok;
    int64_t seconds;
  };
  const Case cases[] = {
      {"+5", true, 5},
      {"  5", true, 5},
      {"\t\n7", true, 7},
      {"-2147483648", true, -2147483648LL},
      {"007", true, 7},
      {"5 ", false, 0},
      {"5a", false, 0},
      {"", false, 0},
      {" ", false, 0},
      {"+", false, 0},
      {"+-5", false, 0},
      {"0x10", false, 0},
      {"1.5", false, 0},
      {"-2147483649", true, -2147483649LL},
      {"-922337203686", false, 0},
      {"99999999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    const json j = {{"token", "t"}, {"expiration", c.text}};
    AccessToken token{"old", At(seconds{42})};
    if (c.ok) {
      mvkreg::from_json(j, token);
      EXPECT_EQ(token.expiration, At(seconds{c.seconds})) << c.text;
      EXPECT_EQ(token.token, "t");
    } else {
      EXPECT_EQ(mvktest::ErrorOf<std::runtime_error>([&] { mvkreg::from_json(j, token); }),
                kPrefix + "Unable to parse time: '" + c.text + "''")
          << c.text;
      EXPECT_EQ(token.token, "old") << c.text;
      EXPECT_EQ(token.expiration, At(seconds{42})) << c.text;
    }
  }

  // strtol would stop at an embedded NUL; the text as a whole is not a number. The inner what() ends at the NUL.
  AccessToken token;
  EXPECT_EQ(mvktest::ErrorOf<std::runtime_error>([&] {
              mvkreg::from_json(json{{"token", "t"}, {"expiration", std::string("5\0" "9", 3)}}, token);
            }),
            kPrefix + "Unable to parse time: '5'");
}

TEST(AccessTokenJson, MissingOrMistypedMembersFailWithTheTokenPrefix) {
  struct Case {
    json input;
    std::string what;
  };
  const Case cases[] = {
      {{{"expiration", "1"}}, "[json.exception.out_of_range.403] key 'token' not found"},
      {{{"token", "t"}}, "[json.exception.out_of_range.403] key 'expiration' not found"},
      {{{"token", "t"}, {"expiration", 1}}, "[json.exception.type_error.302] type must be string, but is number"},
      {{{"token", nullptr}, {"expiration", "1"}}, "[json.exception.type_error.302] type must be string, but is null"},
      {json(nullptr), "[json.exception.type_error.304] cannot use at() with null"},
  };
  for (const auto& c : cases) {
    AccessToken token;
    EXPECT_EQ(mvktest::ErrorOf<std::runtime_error>([&] { mvkreg::from_json(c.input, token); }),
              kPrefix + c.what + "'")
        << c.input.dump();
  }
}

TEST(AccessTokenEx, IsExpiredOnlyOnceTheExpiryIsPast) {
  const auto now = system_clock::now();
  EXPECT_FALSE(mvkreg::AccessTokenEx::IsExpired({"t", now + hours{1}}));
  EXPECT_FALSE(mvkreg::AccessTokenEx::IsExpired({"t", now + seconds{5}}));
  EXPECT_TRUE(mvkreg::AccessTokenEx::IsExpired({"t", now - nanoseconds{1}}));
  EXPECT_TRUE(mvkreg::AccessTokenEx::IsExpired({"t", At(seconds{0})}));
}

TEST(AccessTokenEx, TimeToReauthIsWholeHoursLessFourInMinutes) {
  struct Case {
    system_clock::duration left;
    int minutes;
  };
  const Case cases[] = {
      {hours{23} + minutes{59}, 1140},
      {hours{4} + minutes{30}, 0},
      {hours{3} + minutes{59}, -60},
      {-(hours{1} + minutes{30}), -300},
      {hours{24 * 365} + minutes{1}, (24 * 365 - 4) * 60},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mvkreg::AccessTokenEx::TimeToReauth({"t", system_clock::now() + c.left}).count(), c.minutes)
        << c.minutes;
  }
  // Exactly four hours: 0, or -60 once the clock has moved on before the call reads it.
  const int atFour = mvkreg::AccessTokenEx::TimeToReauth({"t", system_clock::now() + hours{4}}).count();
  EXPECT_TRUE(atFour == 0 || atFour == -60) << atFour;
}

}  // namespace
