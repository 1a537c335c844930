/*
 * Answers questions about the machine and its user from the registry, system calls and the SMBIOS
 * data. The two registry readers throw runtime_error on failure; the functions here that call them
 * catch it and return a failed Result or, for GetOsUid, an empty string. The operating system
 * name, the architecture and the three platform checks are constants. Nothing is cached here, so a
 * repeated query does its work again.
 */
#include <mvkfl/inventory/inventory.h>
#include <mvkfl/os/error.h>
#include <mvkfl/registry/registry.h>
#include <mvkfl/string/string.h>

#include <win32/com.h>
#include <win32/errors.h>
#include <win32/smbios.h>
#include <win32/sysinfoapi.h>
#include <win32/winreg.h>
#include <win32/wtsapi32.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <stdexcept>

namespace mvkfl::inventory {

namespace {

const char kCurrentVersion[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

std::runtime_error RegistryFailure(LSTATUS status) {
  return std::runtime_error("Failed to retrieve registry value : " + os::GetErrMsg(static_cast<unsigned>(status)));
}

struct WtsMemory {
  void operator()(void* memory) const { WTSFreeMemory(memory); }
};

}  // namespace

namespace detail {

uint32_t ReadRegistryDword(const std::string& subkey, const std::string& valueName) {
  const std::u16string key = string::Utf8ToUtf16(subkey);
  const std::u16string name = string::Utf8ToUtf16(valueName);
  DWORD value = 0;
  DWORD size = sizeof(value);
  // The type flag makes the call fail for a value that is not a DWORD, so value is never filled
  // with other data.
  const LSTATUS status = RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name.c_str(), RRF_RT_REG_DWORD, nullptr,
                                      &value, &size);
  if (status != ERROR_SUCCESS) throw RegistryFailure(status);
  return value;
}

std::string ReadRegistryString(const std::string& subkey, const std::string& valueName) {
  const std::u16string key = string::Utf8ToUtf16(subkey);
  const std::u16string name = string::Utf8ToUtf16(valueName);
  // Room for 511 characters and the terminator. A longer text is not cut off: the call fails and
  // the function throws. The size passed in and out counts bytes, not characters.
  char16_t buffer[512] = {};
  DWORD size = sizeof(buffer);
  const LSTATUS status =
      RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr, buffer, &size);
  if (status != ERROR_SUCCESS) throw RegistryFailure(status);
  // The text ends at its terminator, or at the bytes the call reported.
  const size_t units = size / sizeof(char16_t) < 512 ? size / sizeof(char16_t) : 512;
  size_t length = 0;
  while (length < units && buffer[length] != u'\0') ++length;
  return string::Utf16ToUtf8(std::u16string(buffer, length));
}

}  // namespace detail

Result<std::string> GetHostname() {
  char16_t buffer[128] = {};
  DWORD size = 128;
  // Here size counts characters: the capacity going in and, on success, the length without the
  // terminator coming out, so the text needs no trimming.
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buffer, &size))
    return Result<std::string>::Failure("Unable to query hostname. " + os::GetErrMsg(GetLastError()));
  return string::Utf16ToUtf8(std::u16string(buffer, size));
}

Result<std::string> GetOsName() { return std::string("Windows"); }

Result<std::string> GetOsVersion() {
  try {
    // Major and minor are stored as DWORDs but the build as text; 10, 0 and "19045" give
    // "10.0.19045". One missing value fails the whole query.
    const uint32_t major = detail::ReadRegistryDword(kCurrentVersion, "CurrentMajorVersionNumber");
    const uint32_t minor = detail::ReadRegistryDword(kCurrentVersion, "CurrentMinorVersionNumber");
    const std::string build = detail::ReadRegistryString(kCurrentVersion, "CurrentBuildNumber");
    return fmt::format("{}.{}.{}", major, minor, build);
  } catch (const std::runtime_error& e) {
    return Result<std::string>::Failure(e.what());
  }
}

std::string GetOsUid() {
  try {
    return detail::ReadRegistryString("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid");
  } catch (...) {
    return {};
  }
}

std::string GetArch() { return "x86-64"; }

int64_t GetOsBootTime() {
  // Counted in units of 100 nanoseconds, so the uptime in milliseconds is multiplied by 10000
  // before the subtraction, and dividing by 10000000 leaves whole seconds. With the clock at 1000
  // s and an uptime of 250500 ms, 10000000000 - 2505000000 = 7495000000, which gives 749; the half
  // second is dropped.
  const int64_t now = std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return (now - static_cast<int64_t>(GetTickCount64()) * 10000) / 10000000;
}

std::optional<std::string> GetProcessorName() {
  try {
    return registry::GetString(HKEY_LOCAL_MACHINE, "ProcessorNameString",
                               "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0");
  } catch (...) {
    return std::nullopt;
  }
}

Result<std::string> GetSerialNum() {
  auto failure = [](HRESULT hr) {
    return Result<std::string>::Failure(fmt::format("Failed to retrieve machine serial number: {:#x} - {}",
                                                    static_cast<int32_t>(hr), os::GetErrMsg(static_cast<unsigned>(hr))));
  };
  // Never balanced: the thread stays in the multithreaded apartment, as the projection expects.
  const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // A thread that is already in the multithreaded apartment gets S_FALSE, which passes as success.
  // One that was set up as single-threaded gets an error, and the query fails without reading the
  // serial number.
  if (FAILED(hr)) return failure(hr);
  try {
    return string::Utf16ToUtf8(winrt::Windows::System::Profile::SystemManufacturers::SmbiosInformation::SerialNumber());
  } catch (const winrt::hresult_error& e) {
    return failure(e.code());
  }
}

Result<std::string> GetTimezone() {
  try {
    // Two steps: the first value names the current zone's subkey, and the Display value under that
    // subkey holds the readable text that is returned.
    const std::string key =
        detail::ReadRegistryString("SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation", "TimeZoneKeyName");
    return detail::ReadRegistryString(std::string(kCurrentVersion) + "\\Time Zones\\" + key, "Display");
  } catch (const std::runtime_error& e) {
    return Result<std::string>::Failure(e.what());
  }
}

Result<std::string> GetOsUserName() {
  PWTS_SESSION_INFOW sessions = nullptr;
  DWORD count = 0;
  if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count))
    return Result<std::string>::Failure("Failed to determine active user. " + os::GetErrMsg(GetLastError()));
  // Takes ownership at once, so the list is freed on each return below; sessions remains a plain
  // view into it.
  const std::unique_ptr<WTS_SESSION_INFOW, WtsMemory> list(sessions);
  // The first active session with a user name wins. A session whose query fails is passed over
  // rather than ending the search, and the failure below is reached only when no session
  // qualifies.
  for (DWORD i = 0; i < count; ++i) {
    if (sessions[i].State != WTSActive) continue;
    LPWSTR user = nullptr;
    DWORD bytes = 0;
    if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, sessions[i].SessionId, WTSUserName, &user, &bytes))
      continue;
    // Each name is a separate allocation, owned before the empty check so that skipping the
    // session frees it too.
    const std::unique_ptr<char16_t, WtsMemory> text(user);
    if (*user == u'\0') continue;  // a session without a user name
    return string::Utf16ToUtf8(std::u16string(user));
  }
  return Result<std::string>::Failure("Failed to determine active user.");
}

bool IsWindows() { return true; }
bool IsLinux() { return false; }
bool IsMacOS() { return false; }

}  // namespace mvkfl::inventory
