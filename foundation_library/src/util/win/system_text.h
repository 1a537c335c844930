// The system's message text of a Windows error code, as the script runner reports it.
#pragma once

#include <win32/windows.h>

#include <string>

namespace mvkfl::process::detail {

// FormatMessageW's text in UTF-8 with its line end kept; empty when there is none.
std::string SystemText(DWORD code);
// The same for the calling thread's last error.
std::string SystemText();

}  // namespace mvkfl::process::detail
