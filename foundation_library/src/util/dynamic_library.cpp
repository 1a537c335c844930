/*
 * Owns one loaded module at a time and hands out the addresses of its exports. The handle travels
 * with the function that releases it, so a move passes both on and leaves the other object empty
 * but usable. An address is valid only while its module stays loaded, so opening another library
 * or destroying the object can end it.
 */
#include <mvkfl/string/string.h>
#include <mvkfl/util/dynamic_library.h>

#include <win32/windows.h>

#include <fmt/format.h>

#include <functional>

namespace mvkfl {

namespace {

using Release = std::function<void(HMODULE)>;

void ReleaseNothing(HMODULE) {}
void ReleaseModule(HMODULE module) { FreeLibrary(module); }

}  // namespace

struct DynamicLibrary::Impl {
  Release release = ReleaseNothing;
  HMODULE module = nullptr;
};

DynamicLibrary::DynamicLibrary() : impl(std::make_unique<Impl>()) {}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept : impl(std::make_unique<Impl>()) {
  impl->release = other.impl->release;
  impl->module = other.impl->module;
  other.impl->module = nullptr;
}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this == &other) return *this;
  HMODULE taken = other.impl->module;
  other.impl->module = nullptr;
  // The old module goes through its own release function, so this must run before impl->release is
  // replaced.
  if (impl->module != nullptr) impl->release(impl->module);
  impl->module = taken;
  impl->release = other.impl->release;
  return *this;
}

DynamicLibrary::~DynamicLibrary() {
  if (impl && impl->module != nullptr) impl->release(impl->module);
}

Result<void> DynamicLibrary::OpenLibrary(const std::string& path) {
  if (path.empty()) return Result<void>::Failure("Could not load the library. No library path was provided.");
  // With this flag a bare name is sought in the application directory, System32 and directories
  // added by the process, not in the current directory or PATH.
  HMODULE loaded = LoadLibraryExW(string::Utf8ToUtf16(path).c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (loaded == nullptr)
    return Result<void>::Failure(fmt::format("Could not load '{}'. Error code: {:#08x}", path, GetLastError()));
  // Released only after the new load succeeded: a failed open keeps the old module, and reopening
  // the same one keeps it mapped.
  if (impl->module != nullptr) impl->release(impl->module);
  impl->module = loaded;
  impl->release = ReleaseModule;
  return Result<void>::Success();
}

Result<void*> DynamicLibrary::GetEntrypointPointer(const std::string& name) const {
  if (impl->module == nullptr)
    return Result<void*>::Failure("Could not get the entrypoint pointer. No library was loaded.");
  if (name.empty()) return Result<void*>::Failure("Could not get the entrypoint pointer. No library path was provided.");
  FARPROC address = GetProcAddress(impl->module, name.c_str());
  if (address == nullptr)
    return Result<void*>::Failure(fmt::format("Could not get the entrypoint pointer. '{}' was not found.", name));
  return Result<void*>(reinterpret_cast<void*>(address));
}

}  // namespace mvkfl
