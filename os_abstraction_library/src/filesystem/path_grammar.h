// The Windows path grammar on UTF-16 text: where each part of a path begins and ends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mvk::filesystem::detail {

// This build writes '/' wherever a separator is made; both are read.
inline constexpr char16_t kPreferredSeparator = u'/';

inline bool IsSeparator(char16_t c) noexcept { return c == u'/' || c == u'\\'; }

size_t RootNameLength(std::u16string_view s) noexcept;
// Root name plus the run of separators after it.
size_t RootPathLength(std::u16string_view s) noexcept;
// Offset of the filename (s.size() when the path has none).
size_t FilenameOffset(std::u16string_view s) noexcept;
std::u16string_view Filename(std::u16string_view s) noexcept;
std::u16string_view ParentPath(std::u16string_view s) noexcept;

struct StemExtension {
  std::u16string_view stem;
  std::u16string_view extension;
};
// Within a filename, up to its first ':' (a stream name belongs to neither part).
StemExtension SplitFilename(std::u16string_view filename) noexcept;

bool IsAbsolute(std::u16string_view s) noexcept;
std::vector<std::u16string> Elements(std::u16string_view s);
std::u16string LexicallyNormal(std::u16string_view s);

}  // namespace mvk::filesystem::detail
