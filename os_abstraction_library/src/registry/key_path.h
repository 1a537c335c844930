// Key-path syntax: validation, the root table, splitting and the error texts.
#pragma once

#include <win32/errors.h>
#include <win32/winreg.h>

#include <optional>
#include <string>

namespace mvk::registry::detail {

// The predefined key of a root text ("HKLM", "HKEY_LOCAL_MACHINE", ...); matched exactly.
std::optional<HKEY> RootKeyFromName(const std::string& name);

// Refuses traversal, mixed separators and control characters.
void ValidateKeyPath(const std::string& path);

// Strict UTF-8 first, then ValidateKeyPath: the checks of every entry point taking a key path.
void CheckKeyPath(const std::string& path);

struct KeyPathParts {
  HKEY root;
  std::string subkey;  // the text after the first backslash, as it stands
};

// The root is the text before the first backslash (all of it when there is none).
KeyPathParts SplitKeyPath(const std::string& path);

std::string JoinKeyPath(const std::string& parent, const std::string& name);

// message + ": " + subject + ": Windows error " + status in signed decimal.
[[noreturn]] void ThrowRegistryError(const std::string& message, const std::string& subject, LONG status);

}  // namespace mvk::registry::detail
