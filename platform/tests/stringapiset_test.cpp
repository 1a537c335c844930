/*
 * Checks the conversions between UTF-8 and UTF-16 by their return counts, their output and the
 * last-error codes they leave. ToWide and ToNarrow serve the tests that need converted text: each
 * asks for the size, sizes the string and converts into it. Tests of terminated input, short
 * buffers and refused arguments call the conversion functions directly, because the helpers would
 * hide those cases.
 */
#include <gtest/gtest.h>
#include <win32/errors.h>
#include <win32/stringapiset.h>

#include <string>

namespace {

// Size query followed by the fill, the way every caller uses the pair.
int ToWide(const std::string& in, DWORD flags, std::u16string* out) {
  int n = MultiByteToWideChar(CP_UTF8, flags, in.data(), static_cast<int>(in.size()), nullptr, 0);
  // A failed size query returns at once, so the output keeps its old content and the last error is
  // still the one the tests read.
  if (n <= 0) return n;
  out->assign(static_cast<size_t>(n), u'\0');
  return MultiByteToWideChar(CP_UTF8, flags, in.data(), static_cast<int>(in.size()), out->data(), n);
}

int ToNarrow(const std::u16string& in, DWORD flags, std::string* out) {
  int n = WideCharToMultiByte(CP_UTF8, flags, in.data(), static_cast<int>(in.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return n;
  out->assign(static_cast<size_t>(n), '\0');
  return WideCharToMultiByte(CP_UTF8, flags, in.data(), static_cast<int>(in.size()), out->data(), n, nullptr,
                             nullptr);
}

}  // namespace

TEST(MultiByteToWideChar, ConvertsWellFormedText) {
  std::u16string out;
  // The input holds characters of one, two, three and four bytes. The first three take one UTF-16
  // unit each and the last takes a surrogate pair, which makes 5.
  EXPECT_EQ(ToWide("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", MB_ERR_INVALID_CHARS, &out), 5);
  EXPECT_EQ(out, (std::u16string{u'a', 0xE9, 0x20AC, 0xD83D, 0xDE00}));
}

TEST(MultiByteToWideChar, StrictFailsWith1113LenientReplaces) {
  // Lenient mode puts one U+FFFD for each longest valid beginning of a sequence. E2 82 is a good
  // start cut short and gives one, while ED A0 80 encodes a surrogate, is invalid from its second
  // byte on, and gives three.
  struct {
    std::string in;
    std::u16string lenient;
  } cases[] = {
      {"\xC3", u"\xFFFD"},
      {"a\xC0\x80z", u"a\xFFFD\xFFFDz"},
      {"\xED\xA0\x80", u"\xFFFD\xFFFD\xFFFD"},
      {"ab\xE2\x82", u"ab\xFFFD"},
      {"\xF4\x90\x80\x80", u"\xFFFD\xFFFD\xFFFD\xFFFD"},
      {"\xFF", u"\xFFFD"},
  };
  for (auto& c : cases) {
    std::u16string out;
    // Cleared so that a 1113 left by the previous case cannot pass for this one's.
    SetLastError(0);
    EXPECT_EQ(ToWide(c.in, MB_ERR_INVALID_CHARS, &out), 0);
    EXPECT_EQ(GetLastError(), 1113u);
    ASSERT_GT(ToWide(c.in, 0, &out), 0);
    EXPECT_EQ(out, c.lenient);
  }
}

TEST(MultiByteToWideChar, TerminatedInputCountsTerminator) {
  char16_t buf[8];
  // Length -1 means the input is null-terminated, and the terminator is converted and counted too:
  // three letters give 4.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, nullptr, 0), 4);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, buf, 8), 4);
  EXPECT_EQ(buf[3], u'\0');
}

TEST(MultiByteToWideChar, BadArgumentsAndSmallBuffer) {
  char16_t buf[2];
  // Three units do not fit in two, so the call fails instead of returning a shortened result.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 3, buf, 2), 0);
  EXPECT_EQ(GetLastError(), 122u);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 0, nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), 87u);
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "abc", 3, nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), 87u);
  // An unsupported flag has an error code of its own, distinct from the 87 of the other bad
  // arguments.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0x4, "abc", 3, nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), 1004u);
}

TEST(WideCharToMultiByte, PairsSurrogatesAndHandlesLoneOnes) {
  std::string out;
  // The two halves must join into one four-byte sequence; converted separately they would give six
  // bytes.
  EXPECT_EQ(ToNarrow(u"\xD83D\xDE00", WC_ERR_INVALID_CHARS, &out), 4);
  EXPECT_EQ(out, "\xF0\x9F\x98\x80");
  for (std::u16string lone : {std::u16string(1, char16_t(0xD800)), std::u16string(1, char16_t(0xDC00)),
                              std::u16string{u'a', char16_t(0xDBFF)}}) {
    SetLastError(0);
    EXPECT_EQ(ToNarrow(lone, WC_ERR_INVALID_CHARS, &out), 0);
    EXPECT_EQ(GetLastError(), 1113u);
    ASSERT_GT(ToNarrow(lone, 0, &out), 0);
    // U+FFFD takes three bytes in UTF-8. Comparing just the tail lets the case with a leading "a"
    // share the check with the bare surrogates.
    EXPECT_EQ(out.substr(out.size() - 3), "\xEF\xBF\xBD");
  }
}

TEST(WideCharToMultiByte, RefusesDefaultCharForUtf8) {
  BOOL used = FALSE;
  // A pointer for the used-default flag is refused with UTF-8 even when the call is only a size
  // query.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", 1, nullptr, 0, nullptr, &used), 0);
  EXPECT_EQ(GetLastError(), 87u);
  char buf[1];
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\x20AC", 1, buf, 1, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), 122u);
}
