// The enrolment of the device, as the authority answered it.
#pragma once

#include <mvkreg/export.h>

#include <nlohmann/json.hpp>

#include <string>

namespace mvkreg {

struct Registration {
  std::string deviceGuid;
  std::string loginKey;  // long-lived; exchanged for access tokens
  std::string status;
  std::string actualUsername;
  std::string actualRegKey;
  std::string detectedUsername;  // "" when detection did not run or found no user
  std::string detectedRegKey;
};

MVKREG_API void to_json(nlohmann::json& j, const Registration& registration);
MVKREG_API void from_json(const nlohmann::json& j, Registration& registration);

}  // namespace mvkreg
