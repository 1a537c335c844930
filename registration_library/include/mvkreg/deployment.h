// What the host knows of its deployment, and the policy the authority hands out for it.
#pragma once

#include <mvkreg/export.h>

#include <nlohmann/json.hpp>

#include <string>

namespace mvkreg::Deployment {

// Filled by the host from its installation; never stored as JSON.
struct Properties {
  std::string url;  // base URL of the authority, ending with "/": request paths are appended directly
  std::string policyToken;
  std::string deploymentSecret;
  std::string providedUsername;  // empty: the policy's user-detection script decides
};

struct Policy {
  std::string policyUid;
  std::string registrationKey;
  std::string userScript;  // empty when the policy has none
};

MVKREG_API void to_json(nlohmann::json& j, const Policy& policy);
MVKREG_API void from_json(const nlohmann::json& j, Policy& policy);

}  // namespace mvkreg::Deployment
