/*
 * Pins the exact results of the string helpers: trimming, splitting, replacing, comparing,
 * UTF-8/UTF-16 conversion and printf-style formatting. Helpers that work in place are checked
 * through both the returned reference and the changed argument. Empty text, empty separators and
 * malformed input have their own expected results, so a change in an edge case fails here.
 */
#include <gtest/gtest.h>
#include <mvkfl/string/string.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

using namespace mvkfl::string;
using V = std::vector<std::string>;

TEST(StringTrim, Cases) {
  EXPECT_EQ(TrimCopy(" \t abc def\r\n"), "abc def");
  std::string ws = " \t\n\r\f\v";
  EXPECT_EQ(Trim(ws), "");
  EXPECT_EQ(TrimPrefixCopy("xxabcxx", "x"), "abcxx");
  EXPECT_EQ(TrimSuffixCopy("xxabcxx", "x"), "xxabc");
  EXPECT_EQ(TrimCopy("  a  ", ""), "  a  ");
  EXPECT_EQ(TrimCopy(""), "");
  std::string s = "--a-b--";
  // The same address proves that Trim changes its argument and returns it, not a copy; the inner
  // dash stays because only the ends are cut.
  EXPECT_EQ(&Trim(s, "-"), &s);
  EXPECT_EQ(s, "a-b");
  EXPECT_EQ(kWhitespace, std::string(" \f\n\r\t\v"));
}

// Exact takes sep as one token, while AnyOf cuts at each of its characters. So "a:<->:b" under
// AnyOf is cut five times, which leaves four empty pieces between a and b. Empty text gives no
// pieces, but a lone separator gives two empty ones.
TEST(StringSplit, Table) {
  struct {
    std::string text, sep;
    Match mode;
    V expected;
  } cases[] = {
      {"10.0.19045", ".", Match::AnyOf, {"10", "0", "19045"}},
      {"a:<->:b:<->:c", ":<->:", Match::Exact, {"a", "b", "c"}},
      {"a:<->:b", ":<->:", Match::AnyOf, {"a", "", "", "", "", "b"}},
      {"", ".", Match::Exact, {}},
      {".", ".", Match::Exact, {"", ""}},
      {"a,,b,", ",", Match::AnyOf, {"a", "", "b", ""}},
      {"a;b,c", ";,", Match::AnyOf, {"a", "b", "c"}},
      {"abc", "", Match::AnyOf, {"abc"}},
      {"abc", "", Match::Exact, {"", "abc"}},
  };
  for (auto& c : cases) EXPECT_EQ(Split(c.text, c.sep, c.mode), c.expected) << c.text << " / " << c.sep;
}

TEST(StringSplit, OnFirstAndSplitString) {
  EXPECT_EQ(SplitOnFirst("topic:<->:pay:<->:load", ":<->:", Match::Exact), (V{"topic", "pay:<->:load"}));
  EXPECT_EQ(SplitOnFirst("no separator", ":<->:", Match::Exact), (V{"no separator"}));
  // An empty separator in Exact mode matches at position 0, so an empty piece comes first and the
  // text stays whole.
  EXPECT_EQ(SplitOnFirst("abc", "", Match::Exact), (V{"", "abc"}));
  EXPECT_EQ(SplitString("a,", ','), (V{"a", ""}));
  EXPECT_EQ(SplitString("", ','), V{});
  EXPECT_EQ(SplitString("a,b,,c", ','), (V{"a", "b", "", "c"}));
}

TEST(StringSplit, UnknownModeThrowsOnlyForText) {
  try {
    Split("a.b", ".", static_cast<Match>(7));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unknown match mode: 7");
  }
  // Empty text returns before the mode is looked at, so even an unknown mode does not throw.
  EXPECT_TRUE(Split("", ".", static_cast<Match>(7)).empty());
}

TEST(StringReplace, Cases) {
  std::string s = "aaa";
  // Inserted text is not searched again: each of the three original letters doubles, giving six.
  // Rescanning the output would never end.
  EXPECT_EQ(Replace(s, "a", "aa"), "aaaaaa");
  EXPECT_EQ(s, "aaaaaa");
  std::string t = "abc";
  EXPECT_EQ(Replace(t, "", "x"), "abc");
  std::string u = "a.b.c";
  EXPECT_EQ(Replace(u, ".", ""), "abc");
  std::string e;
  EXPECT_EQ(Replace(e, "a", "b"), "");
}

TEST(StringCaseAndTests, Table) {
  EXPECT_EQ(ToLower(std::string("AbC\xC3\x89")), "abc\xC3\x89");
  std::string up = "abc";
  EXPECT_EQ(&ToUpper(up), &up);
  EXPECT_EQ(up, "ABC");
  EXPECT_TRUE(contains("abc", ""));
  // Unlike contains, the prefix and suffix tests refuse an empty needle.
  EXPECT_FALSE(starts_with("abc", ""));
  EXPECT_FALSE(ends_with("abc", ""));
  EXPECT_TRUE(starts_with("abc", "ab"));
  EXPECT_FALSE(starts_with("ab", "abc"));
  EXPECT_TRUE(ends_with("abc", "bc"));
  EXPECT_TRUE(icontains("abc", ""));
  EXPECT_TRUE(icontains("xxABCxx", "abc"));
  EXPECT_FALSE(icontains("ab", "abc"));
  EXPECT_TRUE(istarts_with("HELLO world", "hello"));
  EXPECT_TRUE(iends_with("hello WORLD", "world"));
  EXPECT_FALSE(istarts_with("abc", ""));
  EXPECT_TRUE(iequals("", ""));
  EXPECT_TRUE(iequals("MiXeD", "mixed"));
  EXPECT_FALSE(iequals("caf\xC3\xA9", "cafe"));
  EXPECT_FALSE(iequals("\xC3\xA9", "\xC3\x89"));  // bytes above 0x7F compare unchanged
}

TEST(StringConversion, Utf8AndUtf16) {
  // U+1F600 lies above 0xFFFF and needs a surrogate pair: 0x1F600 - 0x10000 = 0xF600, whose upper
  // ten bits give 0xD83D and lower ten 0xDE00.
  EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x98\x80"), (std::u16string{0xD83D, 0xDE00}));
  EXPECT_EQ(Utf16ToUtf8(std::u16string{0xD83D, 0xDE00}), "\xF0\x9F\x98\x80");
  EXPECT_EQ(Utf8ToUtf16(""), u"");
  EXPECT_EQ(Utf16ToUtf8(u""), "");
  try {
    Utf8ToUtf16("\xC3");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed converting UTF-8 string to UTF-16");
  }
  try {
    Utf16ToUtf8(std::u16string(1, char16_t(0xD800)));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed converting UTF-16 string to UTF-8");
  }
}

TEST(StringFormat, PrintfStyle) {
  EXPECT_EQ(Format("%08X", uint32_t{255}), "000000FF");
  // With no arguments the text comes back as it is, although printf would see an incomplete
  // conversion in the last character.
  EXPECT_EQ(Format("100%"), "100%");
  EXPECT_EQ(Format("'%s' failed with error code: %08x", std::string("CreateFileW"), uint32_t{3}),
            "'CreateFileW' failed with error code: 00000003");
  EXPECT_EQ(Format("%s : %08X", std::string("x"), uint32_t{0xC000000D}), "x : C000000D");
}
