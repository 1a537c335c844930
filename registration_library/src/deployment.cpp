#include <mvkreg/deployment.h>

#include "json_reader.h"

namespace mvkreg::Deployment {

void to_json(nlohmann::json& j, const Policy& policy) {
  j = nlohmann::json{{"policyUid", policy.policyUid},
                     {"registrationKey", policy.registrationKey},
                     {"userScript", policy.userScript}};
}

void from_json(const nlohmann::json& j, Policy& policy) {
  detail::ReadRecord("Failed to parse deployment policy from JSON: '", policy, [&j](Policy& p) {
    p.policyUid = j.at("policyUid").get<std::string>();
    p.registrationKey = j.at("registrationKey").get<std::string>();
    // Older policies carry the script under "windowsUserScript"; "userScript" wins, even empty.
    if (j.contains("userScript")) {
      p.userScript = j.at("userScript").get<std::string>();
    } else if (j.contains("windowsUserScript") && !j.at("windowsUserScript").empty()) {
      p.userScript = j.at("windowsUserScript").get<std::string>();
    }
  });
}

}  // namespace mvkreg::Deployment
