#include <mvkreg/registration.h>

#include "json_reader.h"

namespace mvkreg {

void to_json(nlohmann::json& j, const Registration& registration) {
  j = nlohmann::json{{"deviceGuid", registration.deviceGuid},
                     {"loginKey", registration.loginKey},
                     {"status", registration.status},
                     {"actualUsername", registration.actualUsername},
                     {"actualRegKey", registration.actualRegKey},
                     {"detectedUsername", registration.detectedUsername},
                     {"detectedRegKey", registration.detectedRegKey}};
}

void from_json(const nlohmann::json& j, Registration& registration) {
  detail::ReadRecord("Failed to parse registration from JSON: '", registration, [&j](Registration& r) {
    r.deviceGuid = j.at("deviceGuid").get<std::string>();
    r.loginKey = j.at("loginKey").get<std::string>();
    r.status.clear();
    r.actualUsername.clear();
    r.actualRegKey.clear();
    r.detectedUsername.clear();
    r.detectedRegKey.clear();
    detail::ReadOptional(j, "status", r.status);
    detail::ReadOptional(j, "actualUsername", r.actualUsername);
    detail::ReadOptional(j, "actualRegKey", r.actualRegKey);
    detail::ReadOptional(j, "detectedUsername", r.detectedUsername);
    detail::ReadOptional(j, "detectedRegKey", r.detectedRegKey);
  });
}

}  // namespace mvkreg
