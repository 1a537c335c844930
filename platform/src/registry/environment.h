// %NAME% references in registry strings.
#pragma once

#include <string>

namespace win32::registry {

// Replaces each %NAME% whose variable exists by its value; other text stays as it is.
std::u16string ExpandEnvironment(const std::u16string& text);

}  // namespace win32::registry
