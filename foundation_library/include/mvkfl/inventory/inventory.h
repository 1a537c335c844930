// Facts about the machine, read fresh on every call.
#pragma once

#include <mvkfl/export.h>
#include <mvkfl/util/result.h>

#include <cstdint>
#include <optional>
#include <string>

namespace mvkfl::inventory {

MVKFL_API Result<std::string> GetHostname();
MVKFL_API Result<std::string> GetOsName();
// "major.minor.build", e.g. 10.0.19045.
MVKFL_API Result<std::string> GetOsVersion();
// The machine GUID; "" when it cannot be read.
MVKFL_API std::string GetOsUid();
MVKFL_API std::string GetArch();
// Seconds since 1970-01-01 UTC.
MVKFL_API int64_t GetOsBootTime();
MVKFL_API std::optional<std::string> GetProcessorName();
// Joins the calling thread to the multithreaded COM apartment.
MVKFL_API Result<std::string> GetSerialNum();
// The display name of the current time zone, e.g. "(UTC+01:00) ...".
MVKFL_API Result<std::string> GetTimezone();
// The user of the first active session.
MVKFL_API Result<std::string> GetOsUserName();
// The local users with their logins of the last 90 days as a compact JSON array, most logins
// first; "" when the logon events cannot be read.
MVKFL_API std::string GetLocalUsers();

MVKFL_API bool IsWindows();
MVKFL_API bool IsLinux();
MVKFL_API bool IsMacOS();

namespace detail {

// HKEY_LOCAL_MACHINE values; both throw std::runtime_error "Failed to retrieve registry value : ...".
MVKFL_API uint32_t ReadRegistryDword(const std::string& subkey, const std::string& valueName);
MVKFL_API std::string ReadRegistryString(const std::string& subkey, const std::string& valueName);

}  // namespace detail

}  // namespace mvkfl::inventory
