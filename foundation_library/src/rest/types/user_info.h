// URLs in failure and log texts: user information can hold a password, so it never appears.
#pragma once

#include <mvkfl/export.h>

#include <string>
#include <string_view>

namespace mvkfl::rest::detail {

// The text with the user information of its authority ("user:password@") replaced by "***@".
// The authority follows "//" when there is one, else it starts the text (an authority or a
// proxy address without scheme); it ends at the first '/', '?' or '#', and its user
// information ends at its last '@'. Text without user information comes back as it is.
MVKFL_API std::string HideUserInfo(std::string_view text);

}  // namespace mvkfl::rest::detail
