/*
 * Converts between UTF-8 and UTF-16 for the two Win32 conversion calls. Both check their
 * arguments, then decode one character at a time and pass its units or bytes to a local put, which
 * writes and counts them. An output size of 0 makes the same loop count only, so measuring and
 * converting agree. Malformed input becomes kReplacement, or fails the call when the strict flag
 * is set.
 */
#include <win32/errors.h>
#include <win32/stringapiset.h>

#include <cstring>

#include "utf.h"

using win32::detail::DecodeUtf8;
using win32::detail::IsHighSurrogate;
using win32::detail::IsLowSurrogate;
using win32::detail::kReplacement;

namespace {

// The process code page here is UTF-8, so CP_ACP behaves as CP_UTF8.
bool SupportedCodePage(UINT cp) { return cp == CP_UTF8 || cp == CP_ACP; }

}  // namespace

int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar) {
  if (!SupportedCodePage(CodePage) || lpMultiByteStr == nullptr || cbMultiByte == 0 || cchWideChar < 0 ||
      (cchWideChar > 0 && lpWideCharStr == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if ((dwFlags & ~static_cast<DWORD>(MB_ERR_INVALID_CHARS)) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  const bool strict = (dwFlags & MB_ERR_INVALID_CHARS) != 0;
  const auto* s = reinterpret_cast<const unsigned char*>(lpMultiByteStr);
  // -1 means a terminated string whose terminator is converted too.
  const size_t n = cbMultiByte < 0 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
  size_t needed = 0;
  // With cchWideChar 0 nothing is stored and the call only measures. Otherwise a full buffer ends
  // the conversion, leaving the units already written in place.
  auto put = [&](char16_t unit) -> bool {
    if (cchWideChar > 0) {
      if (needed >= static_cast<size_t>(cchWideChar)) return false;
      lpWideCharStr[needed] = unit;
    }
    ++needed;
    return true;
  };
  for (size_t i = 0; i < n;) {
    char32_t cp;
    size_t bad = 0;
    // A length of 0 marks a malformed sequence, and bad then says how many bytes one replacement
    // character stands for.
    const size_t len = DecodeUtf8(s + i, n - i, &cp, &bad);
    if (len == 0) {
      if (strict) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
      }
      cp = kReplacement;
      i += bad;
    } else {
      i += len;
    }
    bool ok;
    // Characters above U+FFFF need a surrogate pair. U+1F600 less 0x10000 is 0xF600; its high bits
    // 0x3D give 0xD83D and its low ten bits 0x200 give 0xDE00.
    if (cp >= 0x10000) {
      ok = put(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10))) &&
           put(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      ok = put(static_cast<char16_t>(cp));
    }
    if (!ok) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
  }
  // The result is an int, so a larger count cannot be returned.
  if (needed > 0x7FFFFFFF) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return static_cast<int>(needed);
}

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                               LPBOOL lpUsedDefaultChar) {
  // UTF-8 has no default character: Windows refuses both pointers for it.
  if (!SupportedCodePage(CodePage) || lpWideCharStr == nullptr || cchWideChar == 0 || cbMultiByte < 0 ||
      (cbMultiByte > 0 && lpMultiByteStr == nullptr) || lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if ((dwFlags & ~static_cast<DWORD>(WC_ERR_INVALID_CHARS)) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  const bool strict = (dwFlags & WC_ERR_INVALID_CHARS) != 0;
  size_t n;
  if (cchWideChar < 0) {
    n = 0;
    while (lpWideCharStr[n] != 0) ++n;
    // As in the other direction, a negative length means the terminator is converted and counted
    // too.
    ++n;
  } else {
    n = static_cast<size_t>(cchWideChar);
  }
  size_t needed = 0;
  auto put = [&](const unsigned char* bytes, size_t count) -> bool {
    if (cbMultiByte > 0) {
      // A character is stored whole or not at all, so a short buffer never ends in a partial UTF-8
      // sequence.
      if (needed + count > static_cast<size_t>(cbMultiByte)) return false;
      std::memcpy(lpMultiByteStr + needed, bytes, count);
    }
    needed += count;
    return true;
  };
  for (size_t i = 0; i < n; ++i) {
    char32_t cp = lpWideCharStr[i];
    // The i + 1 < n test keeps a high surrogate at the end of the input from reading past it; it
    // is then handled as unpaired.
    if (IsHighSurrogate(lpWideCharStr[i]) && i + 1 < n && IsLowSurrogate(lpWideCharStr[i + 1])) {
      // Reverses the split above: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
      // extra ++i skips the low half.
      cp = 0x10000 + ((static_cast<char32_t>(lpWideCharStr[i]) - 0xD800) << 10) + (lpWideCharStr[i + 1] - 0xDC00);
      ++i;
    } else if (IsHighSurrogate(lpWideCharStr[i]) || IsLowSurrogate(lpWideCharStr[i])) {
      if (strict) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
      }
      cp = kReplacement;
    }
    unsigned char buf[4];
    size_t count;
    // The first byte carries the length and the top bits, each later one six bits. U+00E9 gives C3
    // A9, U+20AC gives E2 82 AC and U+1F600 gives F0 9F 98 80.
    if (cp < 0x80) {
      buf[0] = static_cast<unsigned char>(cp);
      count = 1;
    } else if (cp < 0x800) {
      buf[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
      buf[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      count = 2;
    } else if (cp < 0x10000) {
      buf[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
      buf[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      buf[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      count = 3;
    } else {
      buf[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
      buf[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
      buf[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      buf[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      count = 4;
    }
    if (!put(buf, count)) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
  }
  if (needed > 0x7FFFFFFF) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return static_cast<int>(needed);
}
