#include <mvk/filesystem/path.h>

#include "filesystem/fs_error.h"

#include <string>

namespace mvk::filesystem {

path AbsolutePath(const path& p) {
  if (p.empty()) return path();
  // The size query reports the room needed with the NUL; the fill reports the length without it.
  std::u16string buffer(MAX_PATH, u'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD n = GetFullPathNameW(detail::Wide(p), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    if (n == 0) break;
    if (n < buffer.size()) {
      buffer.resize(n);
      return path(buffer);
    }
    buffer.assign(n, u'\0');
  }
  throw std::filesystem::filesystem_error("absolute", std::filesystem::path(p),
                                          win32::make_error_code(GetLastError()));
}

}  // namespace mvk::filesystem
