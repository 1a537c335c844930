// Directory enumeration over opendir/readdir.
#include <win32/errors.h>
#include <win32/fileapi.h>
#include <win32/handles.h>
#include <win32/pathmap.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_info.h"

namespace {

// The state behind a find handle. The directory stream closes when the last reference goes, so a
// FindNextFileW still running on another thread keeps it open past FindClose.
class Search final : public win32::HandleObject {
 public:
  ~Search() override {
    if (dir != nullptr) ::closedir(dir);
  }
  // Makes CloseHandle reject a find handle; FindClose is the way to release it.
  bool closes_with_close_handle() const noexcept override { return false; }
  DIR* dir = nullptr;        // null: a search for one named entry, already answered
  std::u16string pattern;    // the last component, with its wildcards
};

// Maps 'a' (97) to 'A' (65) and leaves units outside a-z alone, so accented letters match only in
// the same case.
char16_t Fold(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// '*' any run, '?' one unit; ASCII letters match either case, as Windows matches names.
bool Matches(std::u16string_view pattern, std::u16string_view name) {
  // "*.*" matches names without a dot too, such as "README"; the general loop would demand one.
  if (pattern == u"*" || pattern == u"*.*") return true;
  // star is the place of the latest '*' and resume is where the name continues after the run it
  // has taken so far.
  size_t p = 0, n = 0, star = std::u16string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == u'?' || Fold(pattern[p]) == Fold(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == u'*') {
      star = p++;
      resume = n;
    } else if (star != std::u16string_view::npos) {
      // Mismatch: let the latest '*' take one more unit and try again. For "*ab" against "aab",
      // 'b' fails on the second 'a', the star takes the first 'a', and "ab" then matches.
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  // The name is used up; only trailing stars may be left in the pattern.
  return p == pattern.size();
}

// Fills the find data of one entry; false when it vanished meanwhile.
bool Fill(int dirfd, const char* name, WIN32_FIND_DATAW& data) {
  struct stat st;
  // Looks at the entry itself, not at a link's target. On failure errno is left for FindFirstFileW
  // to report.
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // Also ends cFileName, since at most MAX_PATH - 1 units are copied over the zeros.
  std::memset(&data, 0, sizeof(data));
  data.dwFileAttributes = win32::detail::AttributesOf(st, dirfd, name, &data.dwReserved0);
  data.ftCreationTime = win32::detail::ToFileTime(st.st_ctim);
  data.ftLastAccessTime = win32::detail::ToFileTime(st.st_atim);
  data.ftLastWriteTime = win32::detail::ToFileTime(st.st_mtim);
  const auto size = static_cast<uint64_t>(S_ISREG(st.st_mode) ? st.st_size : 0);
  data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data.nFileSizeLow = static_cast<DWORD>(size);
  const std::u16string wide = win32::windows_name(name);
  const size_t count = std::min(wide.size(), static_cast<size_t>(MAX_PATH - 1));
  std::memcpy(data.cFileName, wide.data(), count * sizeof(WCHAR));
  return true;
}

// The next entry of the listing that matches; false at its end or on a read error.
bool Next(Search& search, WIN32_FIND_DATAW& data) {
  while (true) {
    // readdir() returns null both at the end and on error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(search.dir);
    if (entry == nullptr) {
      SetLastError(errno == 0 ? ERROR_NO_MORE_FILES : win32::errno_to_win32(errno));
      return false;
    }
    // Matching uses the Windows form of the name, the lookup the name as stored. An entry that
    // vanished since it was listed is skipped.
    if (Matches(search.pattern, win32::windows_name(entry->d_name)) && Fill(::dirfd(search.dir), entry->d_name, data))
      return true;
  }
}

bool HasWildcard(std::u16string_view name) { return name.find_first_of(u"*?") != std::u16string_view::npos; }

}  // namespace

// A last component with wildcards starts a listing whose first match is returned at once. Without
// them the one entry is looked up directly and no directory is read.
HANDLE WINAPI FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
  if (lpFileName == nullptr || lpFindFileData == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const std::u16string_view text(lpFileName);
  const size_t cut = text.find_last_of(u"\\/");
  const std::u16string_view last = cut == std::u16string_view::npos ? text : text.substr(cut + 1);
  if (last.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);  // "dir\" names no entry
    return INVALID_HANDLE_VALUE;
  }
  std::string path;
  if (!win32::posix_path(text, path)) return INVALID_HANDLE_VALUE;
  const size_t slash = path.rfind('/');
  // The folder part: "a" gives ".", "/a" gives "/", and "/x/a" gives "/x".
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);

  auto search = std::make_shared<Search>();
  if (!HasWildcard(last)) {
    win32::detail::UniqueFd parent(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent || !Fill(parent.get(), name.c_str(), *lpFindFileData)) {
      SetLastError(win32::detail::OpenErrorCode(errno, path));
      return INVALID_HANDLE_VALUE;
    }
    // dir stays null, which makes FindNextFileW report the end at once.
    return win32::insert_handle(std::move(search));
  }
  search->pattern = std::u16string(last);
  search->dir = ::opendir(dir.c_str());
  if (search->dir == nullptr) {
    // Saved before the stat() below can change it.
    const int err = errno;
    struct stat st;
    // For ENOTDIR, stat() decides: if the folder path itself exists it names a file, otherwise one
    // of its parents is not a directory.
    DWORD code = win32::errno_to_win32(err);
    if (err == ENOENT)
      code = ERROR_PATH_NOT_FOUND;
    else if (err == ENOTDIR)
      code = ::stat(dir.c_str(), &st) == 0 ? ERROR_DIRECTORY : ERROR_PATH_NOT_FOUND;
    SetLastError(code);
    return INVALID_HANDLE_VALUE;
  }
  if (!Next(*search, *lpFindFileData)) {
    // A first search without a match has its own code; ERROR_NO_MORE_FILES is for later calls.
    if (GetLastError() == ERROR_NO_MORE_FILES) SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return win32::insert_handle(std::move(search));
}

BOOL WINAPI FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
  auto search = win32::find_handle_as<Search>(hFindFile);
  if (!search) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (lpFindFileData == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (search->dir == nullptr) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  return Next(*search, *lpFindFileData) ? TRUE : FALSE;
}

BOOL WINAPI FindClose(HANDLE hFindFile) {
  // The type is checked as part of the removal, so a handle of another kind is refused and stays
  // open.
  auto search = win32::remove_handle(
      hFindFile, [](const win32::HandleObject& o) { return dynamic_cast<const Search*>(&o) != nullptr; });
  if (!search) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
