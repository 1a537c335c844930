// The JSON library's error text without the token it last read, which may be a secret's value.
#pragma once

#include <mvkfl/export.h>

#include <exception>
#include <string>

namespace mvkfl::util {

// "...; last read: '<token>'; expected <name>" -> "...; expected <name>"; a text without the
// token part is returned as it is.
MVKFL_API std::string JsonErrorText(const std::exception& error);

}  // namespace mvkfl::util
