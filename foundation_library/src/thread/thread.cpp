/*
 * Keeps two names per thread: one in thread-local storage, read by GetName, and the description
 * held by Windows. The detail functions change the latter for the length of a task and put the
 * earlier one back. The Windows calls are looked up at run time, and where they are absent setting
 * a description does nothing and reading one gives an empty string.
 */
#include <mvkfl/string/string.h>
#include <mvkfl/thread/thread.h>
#include <mvkfl/util/exception.h>

#include <win32/windows.h>

#include <fmt/format.h>

#include <limits>
#include <mutex>

namespace mvkfl::thread {

namespace {

constexpr const char* kSource = "src/thread/thread";

thread_local std::string t_name;
thread_local std::string t_keptDescription;
thread_local bool t_descriptionKept = false;

using SetThreadDescriptionFn = HRESULT (*)(HANDLE, PCWSTR);
using GetThreadDescriptionFn = HRESULT (*)(HANDLE, PWSTR*);

template <typename Fn>
Fn LookUp(const char* name) {
  HMODULE kernel = GetModuleHandleW(u"Kernel32.dll");
  if (kernel == nullptr) return nullptr;
  // void (*)() is the generic function pointer type that converts without a warning.
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(kernel, name)));
}

SetThreadDescriptionFn SetFn() {
  static std::once_flag once;
  static SetThreadDescriptionFn fn = nullptr;
  // A failed look-up is kept as well, as a null pointer that the callers test for.
  std::call_once(once, [] { fn = LookUp<SetThreadDescriptionFn>("SetThreadDescription"); });
  return fn;
}

GetThreadDescriptionFn GetFn() {
  static std::once_flag once;
  static GetThreadDescriptionFn fn = nullptr;
  std::call_once(once, [] { fn = LookUp<GetThreadDescriptionFn>("GetThreadDescription"); });
  return fn;
}

void SetDescription(const std::string& name) {
  const auto fn = SetFn();
  if (fn == nullptr) return;
  const HRESULT hr = fn(GetCurrentThread(), string::Utf8ToUtf16(name).c_str());
  if (FAILED(hr)) throw util::Exception(fmt::format("Unable to set thread description. Error: {0:#x}", hr), kSource, 84);
}

}  // namespace

std::string GetName() { return t_name; }

void SetName(const std::string& name) {
  // The longest accepted name has 2147483647 - 1 = 2147483646 bytes.
  if (name.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()) - 1)
    throw util::Exception("Specified thread name longer than expected.", kSource, 38);
  t_name = name;
}

namespace detail {

void SetThreadDescription(const std::string& name) {
  // Only the first call on a thread saves the old description. If that was "idle", restoring after
  // the first task and after the second both give "idle", since the second call does not save
  // again.
  if (!t_descriptionKept) {
    t_keptDescription = GetThreadDescription();
    t_descriptionKept = true;
  }
  SetDescription(name);
}

std::string GetThreadDescription() {
  const auto fn = GetFn();
  if (fn == nullptr) return "";
  PWSTR text = nullptr;
  const HRESULT hr = fn(GetCurrentThread(), &text);
  if (FAILED(hr))
    throw util::Exception(fmt::format("Unable to determine thread description. Error: {0:#x}", hr), kSource, 138);
  std::string result = text != nullptr ? string::Utf16ToUtf8(text) : std::string();
  // The system allocates the text and the caller frees it with LocalFree, which accepts null.
  LocalFree(text);
  return result;
}

void RestoreThreadDescription() { SetDescription(t_keptDescription); }

}  // namespace detail

}  // namespace mvkfl::thread
