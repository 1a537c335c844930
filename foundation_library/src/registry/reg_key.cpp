/*
 * Opens and creates registry keys and wraps them in a move-only owner that closes the key when it
 * goes away. The handle sits in a small heap cell, and a null cell means no key, which is also how
 * a failed open or create is reported.
 */
#include <mvkfl/registry/reg_key.h>

#include <new>

namespace mvkfl::registry {

namespace {

void CloseCell(HKEY* cell) {
  RegCloseKey(*cell);
  delete cell;
}

// A null subkey makes the registry call act on the root itself.
const char* OrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

RegKey Hold(HKEY key) {
  auto* cell = new (std::nothrow) HKEY(key);
  // Without a cell nothing would own the key, so it is closed here and the result is an empty
  // RegKey.
  if (cell == nullptr) RegCloseKey(key);
  return RegKey(cell);
}

}  // namespace

RegKey::RegKey() noexcept : release_(&CloseCell), cell_(nullptr) {}

RegKey::RegKey(HKEY* cell) noexcept : release_(&CloseCell), cell_(cell) {}

RegKey::RegKey(RegKey&& other) noexcept : release_(other.release_), cell_(other.cell_) { other.cell_ = nullptr; }

RegKey& RegKey::operator=(RegKey&& other) noexcept {
  // Without this test a self-move would go on to clear its own cell and lose the key.
  if (this != &other) {
    reset(other.cell_);
    other.cell_ = nullptr;
  }
  return *this;
}

RegKey::~RegKey() { reset(); }

void RegKey::reset(HKEY* cell) noexcept {
  HKEY* old = cell_;
  cell_ = cell;
  // Resetting to the cell already held must not release it, or the object would keep a freed cell.
  if (old != nullptr && old != cell) release_(old);
}

RegKey GetKeyWithPerms(const HKEY& root, unsigned long access, const std::string& subkey) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, OrNull(subkey), 0, static_cast<REGSAM>(access), &key) != ERROR_SUCCESS) return RegKey();
  return Hold(key);
}

RegKey CreateKeyWithPerms(const HKEY& root, unsigned long access, const std::string& subkey, bool volatileKey) {
  HKEY key = nullptr;
  const DWORD options = volatileKey ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE;
  if (RegCreateKeyExA(root, OrNull(subkey), 0, nullptr, options, static_cast<REGSAM>(access), nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return RegKey();
  return Hold(key);
}

}  // namespace mvkfl::registry
