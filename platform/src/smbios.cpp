#include <win32/com.h>
#include <win32/errors.h>
#include <win32/smbios.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "system_files.h"
#include "wide_text.h"

namespace {

constexpr size_t kMaxTable = 1u << 20;  // SMBIOS 3 allows large tables; far beyond any real one
constexpr unsigned char kSystemInformation = 1;
constexpr unsigned char kEndOfTable = 127;

[[noreturn]] void Fail(DWORD win32Code) { throw winrt::hresult_error(HRESULT_FROM_WIN32(win32Code)); }

std::vector<unsigned char> ReadTable() {
  const char* env = std::getenv("MVK_SMBIOS_TABLE");
  const char* path = env != nullptr && *env != '\0' ? env : "/sys/firmware/dmi/tables/DMI";
  std::vector<unsigned char> table;
  const int err = win32::detail::ReadWholeFile(path, kMaxTable, &table);
  if (err == ENOENT || err == ENOTDIR) Fail(ERROR_NOT_FOUND);
  if (err == EFBIG) Fail(ERROR_INVALID_DATA);
  if (err != 0) Fail(win32::errno_to_win32(err));
  return table;
}

// The string with the 1-based number `index` of the string set that begins at `p`; every
// access is bounded by the table.
std::string StringAt(const std::vector<unsigned char>& t, size_t p, unsigned index) {
  for (unsigned i = 1; p < t.size(); ++i) {
    size_t end = p;
    while (end < t.size() && t[end] != 0) ++end;
    if (end == p) break;  // the set's closing NUL
    if (i == index) return std::string(t.begin() + static_cast<ptrdiff_t>(p), t.begin() + static_cast<ptrdiff_t>(end));
    p = end + 1;
  }
  return {};
}

}  // namespace

namespace winrt::Windows::System::Profile::SystemManufacturers {

std::u16string SmbiosInformation::SerialNumber() {
  if (!win32::com_initialized()) throw hresult_error(CO_E_NOTINITIALIZED);
  const std::vector<unsigned char> t = ReadTable();
  size_t p = 0;
  while (p + 4 <= t.size()) {
    const unsigned char type = t[p];
    const unsigned char length = t[p + 1];
    if (length < 4 || p + length > t.size()) break;
    if (type == kSystemInformation) {
      const unsigned index = length > 7 ? t[p + 7] : 0;
      return index == 0 ? std::u16string() : win32::detail::WideText(StringAt(t, p + length, index));
    }
    if (type == kEndOfTable) break;
    // Skip the formatted area, then the string set up to its double NUL.
    size_t q = p + length;
    while (q + 1 < t.size() && !(t[q] == 0 && t[q + 1] == 0)) ++q;
    p = q + 2;
  }
  Fail(ERROR_NOT_FOUND);
}

}  // namespace winrt::Windows::System::Profile::SystemManufacturers
