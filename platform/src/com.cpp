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
  if (t_apartment != wanted) return RPC_E_CHANGED_MODE;
  ++t_initCount;
  return S_FALSE;
}

void WINAPI CoUninitialize(void) {
  if (t_initCount == 0) return;
  if (--t_initCount == 0) t_apartment = Apartment::None;
}

namespace win32 {

bool com_initialized() noexcept { return t_apartment != Apartment::None; }

}  // namespace win32
