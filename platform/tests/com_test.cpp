/*
 * Covers per-thread COM apartments, the mapping between Win32 codes and HRESULTs, and the serial
 * number read from an SMBIOS table. The SMBIOS test builds small tables in memory, writes each to
 * a file named by an environment variable and compares the serial or the thrown code. Apartment
 * state belongs to a thread, so the tests that initialise COM do it on short-lived threads and
 * leave the test runner's thread untouched.
 */
#include <gtest/gtest.h>
#include <win32/com.h>
#include <win32/errors.h>
#include <win32/smbios.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../src/wide_text.h"
#include "login_records.h"
#include "test_support.h"

using winrt::Windows::System::Profile::SystemManufacturers::SmbiosInformation;

TEST(Com, ApartmentIsFixedPerThread) {
  std::thread([] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    // Another thread starts without an apartment.
    std::thread([] { EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }).join();
    // Both S_OK and S_FALSE count as an initialisation and need their own CoUninitialize; the
    // refused call does not. Only after the second one can this thread choose the other mode.
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  }).join();
  EXPECT_EQ(CoInitializeEx(reinterpret_cast<void*>(1), COINIT_MULTITHREADED), E_INVALIDARG);
}

TEST(Com, HresultTextsOfTheWin32FacilityAreTheCodesTexts) {
  // 0x8007 marks a failure of the Win32 facility, and the low 16 bits hold the code: 5 is access
  // denied.
  EXPECT_STREQ(win32::system_message(0x80070005), "Access is denied.");
  EXPECT_STREQ(win32::system_message(static_cast<DWORD>(RPC_E_CHANGED_MODE)), "Cannot change thread mode after it is set.");
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), static_cast<HRESULT>(0x80070490));
  EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
}

namespace {

// A structure table: BIOS information (type 0), system information (type 1) naming its serial
// as string 2, end of table.
std::vector<unsigned char> Table(unsigned char serialIndex) {
  // A structure starts with its type, its length and a two-byte handle. Here the length is 4, so
  // the string "V1" follows at once, and the two zeros end the string and the set.
  std::vector<unsigned char> t = {0, 4, 0, 0, 'V', '1', 0, 0};
  std::vector<unsigned char> system(8, 0);
  system[0] = 1;
  system[1] = 8;
  system[4] = 1;  // manufacturer: string 1
  // Strings are numbered from 1, so 2 selects "SN-0042 " and 0 means none.
  system[7] = serialIndex;
  t.insert(t.end(), system.begin(), system.end());
  for (const char* s : {"Maker", "SN-0042 "}) {
    t.insert(t.end(), s, s + std::strlen(s));
    t.push_back(0);
  }
  // This extra zero after the last string's own terminator closes the string set.
  t.push_back(0);
  t.insert(t.end(), {127, 4, 0, 0, 0, 0});
  return t;
}

// Turns the thrown error into its code so that it can be compared; S_OK means nothing was thrown.
HRESULT SerialFailure() {
  try {
    SmbiosInformation::SerialNumber();
  } catch (const winrt::hresult_error& e) {
    return e.code();
  }
  return S_OK;
}

}  // namespace

TEST(Smbios, SerialNumberFromTheStructureTable) {
  test::TempDir dir;
  const std::string path = dir / "DMI";
  ::setenv("MVK_SMBIOS_TABLE", path.c_str(), 1);
  std::thread([&] {
    EXPECT_EQ(SerialFailure(), CO_E_NOTINITIALIZED);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);

    EXPECT_EQ(SerialFailure(), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));  // no table at all

    const struct {
      std::vector<unsigned char> table;
      std::u16string serial;
      HRESULT failure;
    } cases[] = {
        {Table(2), u"SN-0042 ", S_OK},
        {Table(0), u"", S_OK},                                   // the structure names no serial
        {Table(9), u"", S_OK},                                   // a string number past the set
        {{0, 4, 0, 0, 0, 0, 127, 4, 0, 0, 0, 0}, u"", HRESULT_FROM_WIN32(ERROR_NOT_FOUND)},
        {{1, 40, 0}, u"", HRESULT_FROM_WIN32(ERROR_NOT_FOUND)},  // truncated structure
    };
    for (const auto& c : cases) {
      // The temporary stream is destroyed at the end of this statement, which flushes and closes
      // the file before the serial is read.
      std::ofstream(path, std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char*>(c.table.data()), static_cast<std::streamsize>(c.table.size()));
      EXPECT_EQ(SerialFailure(), c.failure);
      if (c.failure == S_OK) {
        // The trailing space is expected back, so the text is returned untrimmed.
        EXPECT_EQ(SmbiosInformation::SerialNumber(), c.serial);
      }
    }
  }).join();
}
