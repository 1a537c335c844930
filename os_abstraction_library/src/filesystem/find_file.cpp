/*
 * Searches a directory tree for the first non-directory entry whose path ends in the given name,
 * which may itself contain separators. FindFile walks the tree with recursive_directory_iterator
 * and tests each path with EndsWith. No match gives nullopt, while a missing search directory or a
 * failure during the walk is thrown as a filesystem_error naming both paths.
 */
#include <mvk/filesystem/operations.h>
#include <mvk/filesystem/recursive_directory_iterator.h>

#include "filesystem/fs_error.h"
#include "filesystem/path_grammar.h"

namespace mvk::filesystem {
namespace detail {

// name occupies the end of text and starts there at a name boundary (a.txt is not xa.txt).
// Both separators count alike, as everywhere in the path grammar.
bool EndsWith(std::u16string_view text, std::u16string_view name) noexcept {
  if (name.empty()) return true;
  if (text.size() < name.size()) return false;
  // For "dir\a.txt" and "a.txt" start is 9 - 5 = 4 and text[3] is a separator, so it matches. For
  // "dir\xa.txt" start is 5 and text[4] is 'x', so it does not.
  const size_t start = text.size() - name.size();
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t a = text[start + i], b = name[i];
    if (a != b && !(IsSeparator(a) && IsSeparator(b))) return false;
  }
  return start == 0 || IsSeparator(text[start - 1]) || IsSeparator(name.front());
}

}  // namespace detail

std::optional<path> FindFile(const path& searchDir, const path& name) {
  const auto what = [&] { return "Could not find '" + detail::MessagePath(name) + "' in '" + detail::MessagePath(searchDir) + "'"; };
  if (!Exists(searchDir))
    detail::ThrowFilesystemError(what() + " because the search path does not exist.", searchDir, name,
                                 ERROR_PATH_NOT_FOUND);
  // The search path may be the wanted file itself, which is answered without a walk.
  if (name == searchDir && name.is_absolute() && IsRegularFile(name)) return name;
  std::error_code code;
  std::string text;
  try {
    for (recursive_directory_iterator it(searchDir), end; it != end; ++it)
      if (!it->is_directory() && detail::EndsWith(it->path().native(), name.native())) return it->path();
    return std::nullopt;
  } catch (const std::filesystem::filesystem_error& e) {
    // The handlers only record code and text, because e is gone once its handler ends; the single
    // throw below then adds both paths to the message.
    code = e.code();
    text = e.what();
  } catch (const std::bad_alloc& e) {
    code = win32::make_error_code(ERROR_NOT_ENOUGH_MEMORY);
    text = e.what();
  } catch (const std::exception& e) {
    code = win32::make_error_code(ERROR_GEN_FAILURE);
    text = e.what();
  }
  throw std::filesystem::filesystem_error(what() + " encountered exception: '" + text + "'",
                                          std::filesystem::path(searchDir), std::filesystem::path(name), code);
}

}  // namespace mvk::filesystem
