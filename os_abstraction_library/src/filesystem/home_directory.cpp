/*
 * Finds a user's home directory by way of the registry. The account name is turned into a SID
 * string, the SID names a subkey of ProfileList, and that key's ProfileImagePath value gives the
 * directory. A step that fails yields nullopt and ends the chain, and the path is returned only if
 * it is a directory.
 */
#include <mvk/filesystem/operations.h>
#include <mvk/string/utf.h>

#include "filesystem/fs_error.h"
#include "filesystem/handles.h"

#include <vector>

namespace mvk::filesystem {
namespace detail {
namespace {

std::optional<std::u16string> LookupAccountSidString(const std::u16string& name) noexcept {
  try {
    DWORD sidSize = 0, domainSize = 0;
    SID_NAME_USE use{};
    // The sizing call has no buffers, so the expected outcome is failure with
    // ERROR_INSUFFICIENT_BUFFER and both sizes filled in. Any other outcome means there is no SID
    // to fetch.
    if (LookupAccountNameW(nullptr, name.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER || sidSize == 0)
      return std::nullopt;
    std::vector<BYTE> sid(sidSize);
    std::u16string domain(domainSize + 1, u'\0');
    if (!LookupAccountNameW(nullptr, name.c_str(), sid.data(), &sidSize, domain.data(), &domainSize, &use))
      return std::nullopt;
    UniqueLocal<LPWSTR> text;
    if (!ConvertSidToStringSidW(sid.data(), text.put())) return std::nullopt;
    return std::u16string(text.get());
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::u16string> ReadProfileImagePath(const std::u16string& sid) noexcept {
  try {
    const std::u16string key = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + sid;
    constexpr DWORD kStrings = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ;
    DWORD size = 0;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), u"ProfileImagePath", kStrings, nullptr, nullptr, &size) !=
            ERROR_SUCCESS ||
        size == 0)
      return std::nullopt;
    // size counts bytes, so 26 bytes give 13 units plus one spare. The spare zero guarantees that
    // the find below meets a NUL and never returns npos.
    std::u16string value(size / sizeof(char16_t) + 1, u'\0');
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), u"ProfileImagePath", kStrings, nullptr, value.data(), &size) !=
        ERROR_SUCCESS)
      return std::nullopt;
    value.resize(value.find(u'\0'));
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace
}  // namespace detail

std::optional<path> GetUserHomeDirectory(const std::string& userName) {
  if (userName.empty()) return std::nullopt;
  const std::u16string name = string::Utf8ToUtf16(userName);
  const auto sid = detail::LookupAccountSidString(name);
  if (!sid) return std::nullopt;
  const auto profile = detail::ReadProfileImagePath(*sid);
  if (!profile) return std::nullopt;
  path home(*profile);
  if (!IsDirectory(home)) return std::nullopt;
  return home;
}

}  // namespace mvk::filesystem
