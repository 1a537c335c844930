// An owning holder of an open registry key.
#pragma once

#include <mvkfl/export.h>

#include <win32/errors.h>
// winnt.h first: winreg.h defines as macros the access rights that winnt.h declares as constants.
#include <win32/winnt.h>
#include <win32/winreg.h>

#include <string>

namespace mvkfl::registry {

class MVKFL_API RegKey {
 public:
  using Release = void (*)(HKEY*);

  RegKey() noexcept;
  // Takes a heap cell made by this library (the key functions below hand them out).
  explicit RegKey(HKEY* cell) noexcept;
  RegKey(RegKey&& other) noexcept;
  RegKey& operator=(RegKey&& other) noexcept;
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  ~RegKey();

  // The cell holding the key; null when empty.
  HKEY* get() const noexcept { return cell_; }
  explicit operator bool() const noexcept { return cell_ != nullptr; }
  // Takes the new cell and closes the key held before, if any.
  void reset(HKEY* cell = nullptr) noexcept;

 private:
  Release release_;
  HKEY* cell_;
};

// RegOpenKeyExA(root, subkey, 0, access); an empty RegKey when that fails.
MVKFL_API RegKey GetKeyWithPerms(const HKEY& root, unsigned long access, const std::string& subkey);

// RegCreateKeyExA with REG_OPTION_VOLATILE when volatileKey is set; opens an existing key too.
// An empty RegKey when that fails.
MVKFL_API RegKey CreateKeyWithPerms(const HKEY& root, unsigned long access, const std::string& subkey,
                                    bool volatileKey);

}  // namespace mvkfl::registry
