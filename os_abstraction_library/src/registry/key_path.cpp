/*
 * Holds the text rules for registry key paths: which ones are refused, how a path divides into
 * root and subkey, and how paths and error messages are put together. No function here touches the
 * registry.
 */
#include "registry/key_path.h"

#include <mvk/string/utf.h>

#include <stdexcept>

namespace mvk::registry::detail {

// Matching is case-sensitive, so "hklm" gives nullopt.
std::optional<HKEY> RootKeyFromName(const std::string& name) {
  if (name == "HKEY_LOCAL_MACHINE" || name == "HKLM") return HKEY_LOCAL_MACHINE;
  if (name == "HKEY_CURRENT_USER" || name == "HKCU") return HKEY_CURRENT_USER;
  if (name == "HKEY_CLASSES_ROOT" || name == "HKCR") return HKEY_CLASSES_ROOT;
  if (name == "HKEY_USERS" || name == "HKU") return HKEY_USERS;
  if (name == "HKEY_CURRENT_CONFIG" || name == "HKCC") return HKEY_CURRENT_CONFIG;
  return std::nullopt;
}

void ValidateKeyPath(const std::string& path) {
  // These are plain substring tests, so names that merely touch a separator with two dots, as in
  // "HKLM\a..\b", are refused too.
  for (const char* pattern : {"..\\", "../", "\\..", "/.."}) {
    if (path.find(pattern) != std::string::npos)
      throw std::runtime_error("Invalid registry key path: path traversal detected");
  }
  // Forward slashes alone pass here, but SplitKeyPath divides only at backslashes, so
  // "HKLM/Software" then fails as an unknown root.
  if (path.find('\\') != std::string::npos && path.find('/') != std::string::npos)
    throw std::runtime_error("Invalid registry key path: mixed path separators");
  for (const char c : path) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would count as control
    // characters without this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F)
      throw std::runtime_error("Invalid registry key path: control characters not allowed");
  }
}

void CheckKeyPath(const std::string& path) {
  mvk::string::ValidateUtf8(path);
  ValidateKeyPath(path);
}

KeyPathParts SplitKeyPath(const std::string& path) {
  const size_t slash = path.find('\\');
  // Without a backslash, slash is npos and substr takes the whole text. "HKLM\Software\A" gives
  // the root HKLM and "Software\A"; "HKLM\" and "HKLM" both give an empty subkey.
  const auto root = RootKeyFromName(path.substr(0, slash));
  if (!root) throw std::runtime_error("Invalid registry key path: unknown root key");
  return {*root, slash == std::string::npos ? std::string() : path.substr(slash + 1)};
}

std::string JoinKeyPath(const std::string& parent, const std::string& name) { return parent + "\\" + name; }

void ThrowRegistryError(const std::string& message, const std::string& subject, LONG status) {
  throw std::runtime_error(message + ": " + subject + ": Windows error " + std::to_string(status));
}

}  // namespace mvk::registry::detail
