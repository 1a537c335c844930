// The system's message text for a Windows error code.
#pragma once

#include <mvkfl/export.h>

#include <string>

namespace mvkfl::os {

// The text without the line break that ends the system's texts; for a code without a text,
// "Unknown error: could not format error code - '<code>'".
MVKFL_API std::u16string GetErrMsgW(unsigned code);
MVKFL_API std::string GetErrMsg(unsigned code);

}  // namespace mvkfl::os
