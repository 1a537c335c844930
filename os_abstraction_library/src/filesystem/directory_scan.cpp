/*
 * Runs a directory listing on FindFirstFileW and FindNextFileW, keeping its state in a
 * DirectoryScan. OpenDirectoryScan resets that state and finds the first entry, and
 * AdvanceDirectoryScan moves on from there. Both use NextRealEntry to skip "." and "..", then
 * SetCurrent to publish the entry. At the end of the listing atEnd is set and the handle is
 * closed.
 */
#include "filesystem/directory_scan.h"

#include "filesystem/attributes.h"
#include "filesystem/fs_error.h"
#include "filesystem/path_grammar.h"

namespace mvk::filesystem::detail {
namespace {

std::u16string_view EntryName(const WIN32_FIND_DATAW& data) noexcept { return data.cFileName; }

// Steps past "." and ".." to the next real entry: 0 when one is found, ERROR_NO_MORE_FILES
// when the listing ended (the handle is then closed), otherwise the failure.
DWORD NextRealEntry(DirectoryScan& scan, WIN32_FIND_DATAW& data, bool haveEntry) noexcept {
  for (;;) {
    // haveEntry tells whether data already holds an unexamined entry: true after FindFirstFileW,
    // which delivers the first one, false when advancing, where the previous entry is done with.
    if (haveEntry && !IsDotOrDotDot(EntryName(data))) return 0;
    if (!FindNextFileW(scan.find.get(), &data)) {
      // Read before the handle is closed, since closing may change the last error.
      const DWORD error = GetLastError();
      if (error == ERROR_NO_MORE_FILES) {
        scan.find.reset();
        scan.atEnd = true;
      }
      return error;
    }
    haveEntry = true;
  }
}

// The listing already holds the attributes of everything but a link; only a link is opened to
// learn what it points at.
void SetCurrent(DirectoryScan& scan, const WIN32_FIND_DATAW& data) {
  path child = ChildPath(scan.directory, EntryName(data));
  const DWORD own = data.dwFileAttributes;
  // For a dangling link this yields kUnknownAttributes, so its entry reports that it does not
  // exist, although the listing shows the link. currentOwnAttributes keeps what the listing said.
  const DWORD followed = (own & FILE_ATTRIBUTE_REPARSE_POINT) ? GetAttributesByHandle(child) : own;
  // child is moved from here, so the lookup above has to come first.
  scan.current = DirectoryEntryAccess::Make(std::move(child), followed);
  scan.currentOwnAttributes = own;
}

}  // namespace

bool IsDotOrDotDot(std::u16string_view name) noexcept { return name == u"." || name == u".."; }

path ChildPath(const path& dir, std::u16string_view name) {
  std::u16string text = dir.native();
  text += kPreferredSeparator;
  text += name;
  return path(text);
}

std::u16string ListingPattern(const path& dir) {
  std::u16string text = dir.native();
  text += kPreferredSeparator;
  text += u'*';
  return text;
}

void OpenDirectoryScan(DirectoryScan& scan, const path& dir, directory_options options) {
  // Everything is reset first, so a scan can be reused and a failed open leaves nothing of the
  // previous listing behind.
  scan.find.reset();
  scan.directory = dir;
  scan.current = directory_entry();
  scan.currentOwnAttributes = kUnknownAttributes;
  scan.atEnd = false;
  scan.options = static_cast<unsigned>(options) & 0xFF;

  const std::u16string pattern = ListingPattern(dir);
  WIN32_FIND_DATAW data{};
  scan.find.reset(FindFirstFileW(pattern.c_str(), &data));
  if (!scan.find) {
    const DWORD error = GetLastError();
    // skip_permission_denied turns a refused directory into an empty listing; without it the
    // refusal is thrown.
    const bool skipDenied = scan.options & static_cast<unsigned>(directory_options::skip_permission_denied);
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || (error == ERROR_ACCESS_DENIED && skipDenied)) {
      scan.atEnd = true;
      return;
    }
    ThrowFilesystemError("FindFirstFile", dir, error);
  }
  // A directory holding just "." and ".." ends here: NextRealEntry has already set atEnd, and
  // current stays the empty entry.
  if (const DWORD error = NextRealEntry(scan, data, true); error == ERROR_NO_MORE_FILES) {
    return;
  } else if (error != 0) {
    scan.find.reset();
    ThrowFilesystemError("FindNextFile", dir, error);
  }
  SetCurrent(scan, data);
}

void AdvanceDirectoryScan(DirectoryScan& scan) {
  // Advancing a finished scan does nothing, so stepping past the end is harmless.
  if (scan.atEnd || !scan.find) return;
  WIN32_FIND_DATAW data{};
  // At the end current still holds the last entry; atEnd is what tells callers that the listing is
  // over.
  if (const DWORD error = NextRealEntry(scan, data, false); error == ERROR_NO_MORE_FILES) {
    return;
  } else if (error != 0) {
    ThrowFilesystemError("FindNextFile", scan.directory, error);
  }
  SetCurrent(scan, data);
}

}  // namespace mvk::filesystem::detail
