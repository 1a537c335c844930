// One dynamic library loaded by path, with symbol look-up; failures come back as results.
#pragma once

#include <mvkfl/export.h>
#include <mvkfl/util/result.h>

#include <memory>
#include <string>

namespace mvkfl {

class MVKFL_API DynamicLibrary {
 public:
  DynamicLibrary();
  DynamicLibrary(DynamicLibrary&& other) noexcept;
  // Frees the module held before, then takes the other's.
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  ~DynamicLibrary();
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // Loads the library through the system's default search (never the current directory). On
  // success it replaces and frees the module held before; on failure that module stays.
  Result<void> OpenLibrary(const std::string& path);

  Result<void*> GetEntrypointPointer(const std::string& name) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace mvkfl
