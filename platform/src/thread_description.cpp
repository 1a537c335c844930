/*
 * Gives each thread a description that it can set and read back for itself. The full text lives in
 * a thread-local string, while a shortened UTF-8 copy goes to the kernel for tools that list
 * threads. Only the current-thread pseudo handle is accepted, since no thread can reach another's
 * string.
 */
#include <win32/errors.h>
#include <win32/thread_description.h>

#include <cstring>
#include <pthread.h>
#include <string>

#include "wide_text.h"

namespace {

// Kept in full here: the kernel holds only 15 bytes of a thread's name.
thread_local std::u16string t_description;

HANDLE CurrentThreadPseudoHandle() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }

// The longest prefix of `name` that fits the kernel's 15 bytes without splitting a character.
std::string KernelName(const std::string& name) {
  // With 14 ASCII letters followed by a two-byte character, the cut at 15 would fall inside that
  // character, so the loop steps back to 14.
  size_t end = name.size() < 15 ? name.size() : 15;
  while (end > 0 && end < name.size() && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

}  // namespace

HANDLE WINAPI GetCurrentThread(void) { return CurrentThreadPseudoHandle(); }

HRESULT WINAPI SetThreadDescription(HANDLE hThread, PCWSTR lpThreadDescription) {
  if (hThread != CurrentThreadPseudoHandle()) return E_INVALIDARG;
  if (lpThreadDescription == nullptr) return E_POINTER;
  t_description = lpThreadDescription;
  pthread_setname_np(pthread_self(), KernelName(win32::detail::NarrowText(lpThreadDescription)).c_str());
  return S_OK;
}

HRESULT WINAPI GetThreadDescription(HANDLE hThread, PWSTR* ppszThreadDescription) {
  if (ppszThreadDescription == nullptr) return E_POINTER;
  *ppszThreadDescription = nullptr;
  if (hThread != CurrentThreadPseudoHandle()) return E_INVALIDARG;
  const size_t bytes = (t_description.size() + 1) * sizeof(char16_t);
  // The caller owns the copy and releases it with LocalFree. A thread that never set a description
  // gets an empty string, not an error.
  auto* copy = static_cast<PWSTR>(LocalAlloc(LMEM_FIXED, bytes));
  if (copy == nullptr) return E_OUTOFMEMORY;
  std::memcpy(copy, t_description.c_str(), bytes);
  *ppszThreadDescription = copy;
  return S_OK;
}
