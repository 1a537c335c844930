// The SMBIOS information of the Windows Runtime, through a projection of the shape the C++
// language projection gives it: static properties that throw winrt::hresult_error.
//
// The data come from the firmware's SMBIOS structure table, /sys/firmware/dmi/tables/DMI (readable
// by root only). A machine without the table fails with HRESULT_FROM_WIN32(ERROR_NOT_FOUND).
// Test hook: the environment variable MVK_SMBIOS_TABLE names a structure-table file to read in
// its place.
#pragma once

#include <win32/base.h>

#include <string>

namespace winrt {

class MVK_PLATFORM_API hresult_error {
 public:
  explicit hresult_error(HRESULT code) noexcept : code_(code) {}
  HRESULT code() const noexcept { return code_; }

 private:
  HRESULT code_;
};

namespace Windows::System::Profile::SystemManufacturers {

class MVK_PLATFORM_API SmbiosInformation {
 public:
  // The serial number of the system information structure (type 1); "" when it names none.
  // Needs a thread that has joined a COM apartment (CO_E_NOTINITIALIZED otherwise).
  static std::u16string SerialNumber();
};

}  // namespace Windows::System::Profile::SystemManufacturers

}  // namespace winrt
