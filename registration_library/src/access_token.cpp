#include <mvkreg/access_token.h>

#include "json_reader.h"
#include "time_point.h"

namespace mvkreg {

void to_json(nlohmann::json& j, const AccessToken& token) {
  j = nlohmann::json{{"token", token.token}, {"expiration", detail::TimePointToString(token.expiration)}};
}

void from_json(const nlohmann::json& j, AccessToken& token) {
  // A missing member, or one that is not a string, throws inside the lambda and so passes through
  // ReadRecord.
  detail::ReadRecord("Failed to parse access token from JSON: '", token, [&j](AccessToken& t) {
    t.token = j.at("token").get<std::string>();
    t.expiration = detail::TimePointFromString(j.at("expiration").get<std::string>());
  });
}

namespace AccessTokenEx {

bool IsExpired(const AccessToken& token) {
  return token.expiration < std::chrono::system_clock::now();
}

std::chrono::duration<int, std::ratio<60>> TimeToReauth(const AccessToken& token) {
  constexpr int64_t kTicksPerHour = 36000000000;
  // Each time in ticks before the difference: the clock's own difference can overflow for expiries
  // far in the past.
  const auto ticks = [](std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<detail::Ticks>(time.time_since_epoch());
  };
  const auto left = ticks(token.expiration) - ticks(std::chrono::system_clock::now());
  const int hours = static_cast<int>(left.count() / kTicksPerHour);
  return std::chrono::duration<int, std::ratio<60>>((hours - 4) * 60);
}

}  // namespace AccessTokenEx

}  // namespace mvkreg
