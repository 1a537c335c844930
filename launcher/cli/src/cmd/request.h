// The plain-text request frame of a command.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace mvkcli::cmd::detail {

// The command name, then a blank and each value that was given, unchanged (no quoting).
std::string ComposeRequest(std::string_view name, std::initializer_list<std::optional<std::string>> values);

}  // namespace mvkcli::cmd::detail
