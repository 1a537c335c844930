/*
 * Keeps each thread's COM apartment and initialization count, and makes random GUIDs.
 * CoInitializeEx fixes the apartment on its first call and then only counts; an equal number of
 * CoUninitialize calls clears it, which com_initialized reflects.
 */
#include <sys/random.h>
#include <cerrno>
#include <cstring>
#include <win32/errors.h>
#include <win32/com.h>

namespace {

enum class Apartment { None, SingleThreaded, MultiThreaded };

thread_local Apartment t_apartment = Apartment::None;
thread_local unsigned t_initCount = 0;

}  // namespace

HRESULT WINAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
  constexpr DWORD kKnown = COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY;
  if (pvReserved != nullptr || (dwCoInit & ~kKnown) != 0) return E_INVALIDARG;
  const Apartment wanted =
      (dwCoInit & COINIT_APARTMENTTHREADED) ? Apartment::SingleThreaded : Apartment::MultiThreaded;
  if (t_apartment == Apartment::None) {
    t_apartment = wanted;
    t_initCount = 1;
    return S_OK;
  }
  // A refused mode change is not counted, so it must not be paired with CoUninitialize.
  if (t_apartment != wanted) return RPC_E_CHANGED_MODE;
  ++t_initCount;
  return S_FALSE;
}

void WINAPI CoUninitialize(void) {
  // Keeps a surplus call from wrapping the unsigned count.
  if (t_initCount == 0) return;
  if (--t_initCount == 0) t_apartment = Apartment::None;
}

namespace win32 {

bool com_initialized() noexcept { return t_apartment != Apartment::None; }

}  // namespace win32

HRESULT WINAPI CoCreateGuid(GUID* pguid) {
  if (pguid == nullptr) return E_INVALIDARG;
  uint8_t bytes[16];
  for (size_t got = 0; got < sizeof(bytes);) {
    const ssize_t n = ::getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return HRESULT_FROM_WIN32(win32::errno_to_win32(errno));
    }
    got += static_cast<size_t>(n);
  }
  // Data3 is little-endian, so byte 7 is its high byte: 0xAB becomes 0x4B.
  bytes[7] = static_cast<uint8_t>((bytes[7] & 0x0F) | 0x40);  // version 4: the high digit of Data3
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::memcpy(pguid, bytes, sizeof(bytes));
  return S_OK;
}
