// The OAuth access token that authorises the device, with its expiry.
#pragma once

#include <mvkreg/export.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <ratio>
#include <string>

namespace mvkreg {

struct AccessToken {
  std::string token;
  std::chrono::system_clock::time_point expiration;
};

// "expiration" is written as whole seconds since 1970 in a JSON string.
MVKREG_API void to_json(nlohmann::json& j, const AccessToken& token);
MVKREG_API void from_json(const nlohmann::json& j, AccessToken& token);

namespace AccessTokenEx {

// True once the expiry lies strictly in the past.
MVKREG_API bool IsExpired(const AccessToken& token);

// Minutes until a new token should be fetched: four hours before expiry, counted in whole hours.
MVKREG_API std::chrono::duration<int, std::ratio<60>> TimeToReauth(const AccessToken& token);

}  // namespace AccessTokenEx

}  // namespace mvkreg
