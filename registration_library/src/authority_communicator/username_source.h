// Where the user name sent with a registration came from.
#pragma once

#include <string>

namespace mvkreg::authority {

enum class UsernameSource : int {
  DEPLOYMENT_PROPS = 0,  // the host's deployment properties
  USER_DETECTION = 1,    // the policy's user-detection script
};

namespace UsernameSourceEx {

// The enumerator's name; "" for any other value.
inline std::string to_string(UsernameSource source) {
  switch (source) {
    case UsernameSource::DEPLOYMENT_PROPS:
      return "DEPLOYMENT_PROPS";
    case UsernameSource::USER_DETECTION:
      return "USER_DETECTION";
  }
  return "";
}

}  // namespace UsernameSourceEx

}  // namespace mvkreg::authority
