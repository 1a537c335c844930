// Names and texts shared by the program entry, its parser and the commands.
#pragma once

#include <string>
#include <string_view>

namespace mvkcli {

inline constexpr std::string_view ProgramName = "morvik-oxt-cli.exe";
inline constexpr std::string_view Version = "1.16.9.40";

inline constexpr std::string_view PrefixChars = "/";
inline constexpr std::string_view ShortPrefix = "/";
inline constexpr std::string_view LongPrefix = "/";
inline const std::string ShortHelp = std::string(ShortPrefix) + "h";
inline const std::string LongHelp = std::string(LongPrefix) + "help";
inline constexpr std::string_view HelpText = "shows help message and exits";

}  // namespace mvkcli
