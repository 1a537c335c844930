/*
 * Maps Windows path text to POSIX paths and turns names on disk back into UTF-16. posix_path sorts
 * a path by its prefix, takes the drive's directory from DriveRoot, and builds the bytes with
 * Collapse and Join, or with Literal for the "\\?\" form. EncodeName and windows_name are the two
 * directions of one escape scheme, in which a byte that has no plain UTF-16 form travels as a lone
 * low surrogate. GetFullPathNameW works on text alone and does not look for the file. Drive roots
 * and the current directory are read again on each call, so results follow changes to them.
 */
#include <win32/errors.h>
#include <win32/fileapi.h>
#include <win32/pathmap.h>

#include <cstdlib>
#include <unistd.h>
#include <vector>

#include "utf.h"

using win32::detail::DecodeUtf8;
using win32::detail::IsHighSurrogate;
using win32::detail::IsLowSurrogate;

namespace {

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

bool IsLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// A lone surrogate that stands for one byte of a name on disk.
constexpr char16_t kEscapeBase = 0xDC00;
// 0xDC5C stands for a backslash inside a name, 0xDC80 to 0xDCFF for the bytes 0x80 to 0xFF. The
// other ASCII bytes need no escape, so their surrogates are not accepted.
bool IsEscapedByte(char16_t u) { return u == kEscapeBase + u'\\' || (u >= 0xDC80 && u <= 0xDCFF); }

// Does not reject surrogates or values past 0x10FFFF; EncodeName has sorted those out before it
// calls. U+20AC takes the third branch and becomes E2 82 AC.
void AppendUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// One name (no separators) to its bytes on disk. Escaped bytes must read back as the same
// surrogates, or two Windows names would reach one file.
bool EncodeName(std::u16string_view name, std::string& out) {
  // out may already hold the base path, so the check at the end must look only at what this call
  // appended.
  const size_t start = out.size();
  bool escaped = false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t u = name[i];
    // The pair is tested first, or its low half could be mistaken for an escaped byte. D83D DE00
    // gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    if (IsHighSurrogate(u) && i + 1 < name.size() && IsLowSurrogate(name[i + 1])) {
      AppendUtf8(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (name[i + 1] - 0xDC00), out);
      ++i;
    } else if (IsEscapedByte(u)) {
      out += static_cast<char>(u - kEscapeBase);
      escaped = true;
    } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
      return false;
    } else {
      AppendUtf8(u, out);
    }
  }
  // The units DCC3 DCA9 would write the bytes C3 A9, which read back as the single letter U+00E9,
  // so that name is refused. Names without escapes skip the comparison.
  return !escaped || win32::windows_name(std::string_view(out).substr(start)) == name;
}

bool Fail(DWORD code) {
  SetLastError(code);
  return false;
}

// The directory that stands for a drive's root, without a trailing '/' unless it is "/".
bool DriveRoot(char16_t letter, std::string& root) {
  // Relies on the callers having checked the letter with IsLetter; the arithmetic holds for ASCII
  // letters only.
  const char upper = static_cast<char>(letter >= u'a' ? letter - (u'a' - u'A') : letter);
  const std::string name = std::string("MVK_DRIVE_") + upper;
  const char* value = std::getenv(name.c_str());
  // An empty variable counts as unset. The trimming stops at one character, so "/" survives and
  // the root is never empty.
  if (value != nullptr && *value != '\0') {
    root = value;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return true;
  }
  // Without a variable, C: is the whole file system, and any other drive does not exist.
  if (upper == 'C') {
    root = "/";
    return true;
  }
  return false;
}

// Returns an empty string when the directory cannot be read; UnderRoot then answers false, and
// drive-relative paths start at the drive's root.
std::string CurrentDirectory() {
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return {};
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

// The match must end at a name boundary: root "/mnt/c" covers "/mnt/c" and "/mnt/c/x" but not
// "/mnt/cd".
bool UnderRoot(const std::string& path, const std::string& root) {
  if (root == "/") return !path.empty() && path[0] == '/';
  return path.compare(0, root.size(), root) == 0 && (path.size() == root.size() || path[root.size()] == '/');
}

// Splits text into names, resolving "." and ".." as Windows does; a relative path keeps the
// ".." that climb above its start.
struct Names {
  // Views into the text given to Collapse, which must outlive them.
  std::vector<std::u16string_view> names;
  bool trailingSeparator = false;
};

// For "a\..\..\b" the first ".." removes "a"; the second is kept when relative, giving "..", "b",
// and dropped otherwise, giving just "b".
Names Collapse(std::u16string_view text, bool relative) {
  Names result;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSeparator(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !IsSeparator(text[j])) ++j;
    std::u16string_view name = text.substr(i, j - i);
    i = j;
    if (name.empty() || name == u".") continue;
    if (name == u"..") {
      // A ".." that was kept cannot be cancelled by the next one, so "..\.." stays two steps up.
      if (!result.names.empty() && result.names.back() != u"..")
        result.names.pop_back();
      else if (relative)
        result.names.push_back(name);
      continue;
    }
    result.names.push_back(name);
  }
  result.trailingSeparator = !text.empty() && IsSeparator(text.back()) && !result.names.empty();
  return result;
}

// An empty base gives a relative result, and "a\.." then ends as "." because an empty path names
// nothing. On failure out holds a partly built path.
bool Join(const std::string& base, const Names& names, std::string& out) {
  out = base;
  for (const auto& name : names.names) {
    if (!out.empty() && out.back() != '/') out += '/';
    if (!EncodeName(name, out)) return Fail(ERROR_INVALID_NAME);
  }
  if (names.trailingSeparator && !out.empty() && out.back() != '/') out += '/';
  if (out.empty()) out = ".";
  return true;
}

// "\\?\X:..." : the names are taken as they stand, only the separators become '/'. A ".." is
// still resolved here, against the names before it, so that it can never climb above the drive's
// root (the kernel would follow it out of the mapped folder, even through a link).
bool Literal(const std::string& root, std::u16string_view rest, std::string& out) {
  std::vector<std::u16string_view> names;
  bool trailing = false;
  size_t i = 0;
  while (i < rest.size()) {
    // Ends up true only if the last character is a separator, since the start of a name sets it
    // back to false.
    trailing = IsSeparator(rest[i]);
    if (trailing) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < rest.size() && !IsSeparator(rest[j])) ++j;
    const std::u16string_view name = rest.substr(i, j - i);
    if (name == u"..") {
      if (!names.empty()) names.pop_back();
    } else {
      // A "." is kept as a name here, unlike in Collapse.
      names.push_back(name);
    }
    i = j;
  }
  out = root;
  for (const auto& name : names) {
    if (out.empty() || out.back() != '/') out += '/';
    if (!EncodeName(name, out)) return Fail(ERROR_INVALID_NAME);
  }
  if (trailing && !names.empty() && out.back() != '/') out += '/';
  return true;
}

// Only text is folded, and only ASCII letters, so prefix must be given in upper case.
bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char16_t a = text[i], b = prefix[i];
    if (a >= u'a' && a <= u'z') a -= u'a' - u'A';
    if (a != b) return false;
  }
  return true;
}

// Accepts "C:" and "C:\x" but not the drive-relative "C:x", which has no meaning after a device
// prefix.
bool IsDrive(std::u16string_view text) {
  return text.size() >= 2 && IsLetter(text[0]) && text[1] == u':' && (text.size() == 2 || IsSeparator(text[2]));
}

}  // namespace

namespace win32 {

// On false the last error is set. With no drive variable set, "C:\a\..\b" becomes "/b"; a relative
// path stays relative, for the kernel to resolve.
bool posix_path(std::u16string_view path, std::string& out) {
  out.clear();
  if (path.empty()) return Fail(ERROR_PATH_NOT_FOUND);
  // A NUL inside the view would cut the path short once it is passed on as a C string.
  if (path.find(u'\0') != std::u16string_view::npos) return Fail(ERROR_INVALID_NAME);
  std::string root;

  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    const bool device = path.size() >= 4 && (path[2] == u'.' || path[2] == u'?') && IsSeparator(path[3]);
    if (!device) return Fail(ERROR_BAD_NETPATH);  // \\server\share
    std::u16string_view rest = path.substr(4);
    if (StartsWithNoCase(rest, u"UNC") && (rest.size() == 3 || IsSeparator(rest[3])))
      return Fail(ERROR_BAD_NETPATH);
    // Only the exact backslash spelling is literal; "//?/C:/x" passes the device test above but is
    // collapsed like an ordinary path.
    const bool literal = path.substr(0, 4) == u"\\\\?\\";
    if (!IsDrive(rest)) return Fail(literal ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND);
    if (!DriveRoot(rest[0], root)) return Fail(ERROR_PATH_NOT_FOUND);
    if (literal) return Literal(root, rest.substr(2), out);
    return Join(root, Collapse(rest.substr(2), false), out);
  }

  if (path.size() >= 2 && IsLetter(path[0]) && path[1] == u':') {
    if (!DriveRoot(path[0], root)) return Fail(ERROR_PATH_NOT_FOUND);
    std::u16string_view rest = path.substr(2);
    if (!rest.empty() && IsSeparator(rest[0])) return Join(root, Collapse(rest, false), out);
    // "X:name" is relative to the drive's current directory: ours when it lies on that drive.
    if (UnderRoot(CurrentDirectory(), root)) return Join("", Collapse(rest, true), out);
    // The process is elsewhere, so the drive's root serves as its current directory and a ".."
    // cannot climb above it.
    return Join(root, Collapse(rest, false), out);
  }

  if (IsSeparator(path[0])) return Join("/", Collapse(path, false), out);
  return Join("", Collapse(path, true), out);
}

// Accepts any bytes: one that does not decode becomes one surrogate, 0xFF giving 0xDCFF, and
// decoding resumes at the next byte.
std::u16string windows_name(std::string_view name) {
  std::u16string out;
  out.reserve(name.size());
  const auto* s = reinterpret_cast<const unsigned char*>(name.data());
  for (size_t i = 0; i < name.size();) {
    char32_t cp;
    size_t bad = 0;
    const size_t len = DecodeUtf8(s + i, name.size() - i, &cp, &bad);
    if (len == 0) {
      out += static_cast<char16_t>(kEscapeBase + s[i]);
      ++i;
      continue;
    }
    i += len;
    // A backslash is an ordinary character in a POSIX name; left as it is, it would split the name
    // when the text comes back as a path.
    if (cp == U'\\') {
      out += static_cast<char16_t>(kEscapeBase + u'\\');
    } else if (cp >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

}  // namespace win32

namespace {

// Root text followed by the names, '/' between them.
std::u16string JoinWide(std::u16string root, const Names& names) {
  for (const auto& name : names.names) {
    if (!root.empty() && root.back() != u'/') root += u'/';
    root += name;
  }
  if (names.trailingSeparator && root.back() != u'/') root += u'/';
  return root;
}

std::u16string Slashed(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out)
    if (c == u'\\') c = u'/';
  return out;
}

// Needs a non-empty path, which GetFullPathNameW ensures. Apart from the verbatim "\\?\" form, the
// result is written with '/'.
std::u16string FullPath(std::u16string_view path) {
  if (path.substr(0, 4) == u"\\\\?\\") return std::u16string(path);
  const std::u16string cwd = win32::windows_name(CurrentDirectory());
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    // \\.\X or \\server\share: the first two names are the root.
    size_t at = 2, count = 0;
    // Stops on the separator after the second name: "\\server\share\a" has the root
    // "//server/share/" and the one name "a", so no ".." can remove the share.
    while (at < path.size() && count < 2) {
      if (IsSeparator(path[at])) ++count;
      if (count < 2) ++at;
    }
    return JoinWide(Slashed(path.substr(0, at)) + u"/", Collapse(path.substr(at), false));
  }
  if (path.size() >= 2 && IsLetter(path[0]) && path[1] == u':') {
    const std::u16string drive(path.substr(0, 2));
    std::u16string_view rest = path.substr(2);
    std::string root;
    if (!rest.empty() && IsSeparator(rest[0])) return JoinWide(drive + u"/", Collapse(rest, false));
    if (DriveRoot(path[0], root) && UnderRoot(CurrentDirectory(), root)) {
      const std::u16string inside = root == "/" ? cwd : cwd.substr(root.size());
      return JoinWide(drive + u"/", Collapse(inside + u"/" + std::u16string(rest), false));
    }
    return JoinWide(drive + u"/", Collapse(rest, false));
  }
  if (IsSeparator(path[0])) return JoinWide(u"/", Collapse(path, false));
  // With the current directory "/srv/app", "..\x" becomes "/srv/x". The joined text is a temporary
  // that lives until JoinWide has returned, so the views into it hold.
  return JoinWide(u"/", Collapse(cwd + u"/" + std::u16string(path), false));
}

}  // namespace

DWORD WINAPI GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer, LPWSTR* lpFilePart) {
  if (lpFileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (*lpFileName == 0) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  const std::u16string full = FullPath(lpFileName);
  // The size asked for includes the NUL, the length returned on success does not: "C:/a" gives 5
  // for a buffer of 4, and 4 for a buffer of 5.
  if (lpBuffer == nullptr || nBufferLength < full.size() + 1) return static_cast<DWORD>(full.size() + 1);
  std::copy(full.begin(), full.end(), lpBuffer);
  lpBuffer[full.size()] = 0;
  if (lpFilePart != nullptr) {
    // Both separators count, because a "\\?\" path keeps its backslashes. A result that ends in a
    // separator has no file part, and the pointer becomes null.
    const size_t slash = full.find_last_of(u"\\/");
    const size_t start = slash == std::u16string::npos ? 0 : slash + 1;
    *lpFilePart = start < full.size() ? lpBuffer + start : nullptr;
  }
  return static_cast<DWORD>(full.size());
}
