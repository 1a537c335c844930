// The records behind GetLocalUsers and their JSON form.
#pragma once

#include <mvkfl/export.h>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace mvkfl::inventory::detail {

enum class LoginType : int { Local = 0, Remote = 1 };

struct Login {
  LoginType type = LoginType::Local;
  int64_t timestamp = 0;  // 100 ns since 1970-01-01 UTC, whole milliseconds; 0 is no time
};

struct User {
  std::string localUsername;
  std::string domain;
  std::string upn;
  std::string fullName;
  std::vector<Login> logins;  // as the events were read: newest first
};

// {"loginTimestamp": "2024-03-05T14:07:09+0000", "type": "LOCAL"}
MVKFL_API void to_json(nlohmann::json& json, const Login& login);
// Members in sorted order; domain, fullName and upn only when not empty.
MVKFL_API void to_json(nlohmann::json& json, const User& user);

}  // namespace mvkfl::inventory::detail
