/*
 * These tests cover UTF-8 validation and the conversions between UTF-8 and UTF-16. Validation is
 * checked from three sides: a table of sequences with their exact error texts, the per-thread
 * storage of that text, and the vector validators, which must give the same answer as the scalar
 * one. The vector tests put sequences across vector boundaries, use random texts and place a text
 * right before an unreadable page. They are skipped on a processor that has neither of the two
 * vector extensions.
 */
#include <gtest/gtest.h>
#include <mvk/string/utf.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace mvk::string;

namespace {

// Taking the bytes as numbers keeps them apart: in a literal, a hex escape also swallows the hex
// digits after it, so "\xFFabc" would not be four characters.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

}  // namespace

// The offset is that of the first byte of the bad sequence, not of the byte that breaks it: in 61
// 62 C3 28 it is 2. At most four bytes are listed from there. Several rows sit on either side of a
// limit: ED 9F BF is the last code point before the surrogates and ED A0 80 the first surrogate,
// F4 8F BF BF is U+10FFFF and F4 90 80 80 lies beyond it. C0 80, E0 9F 80 and F0 8F 80 80 are
// overlong forms.
TEST(Utf8Validation, TableOfSequences) {
  struct {
    std::string in;
    bool valid;
    std::string detail;
  } cases[] = {
      {"", true, ""},
      {"abc", true, ""},
      {Bytes({0x61, 0x62, 0xC3, 0x28}), false, "Invalid UTF-8 at byte offset 2: 0xC3 0x28"},
      {Bytes({0xC0, 0x80}), false, "Invalid UTF-8 at byte offset 0: 0xC0 0x80"},
      {Bytes({0xED, 0xA0, 0x80}), false, "Invalid UTF-8 at byte offset 0: 0xED 0xA0 0x80"},
      {Bytes({0xF4, 0x90, 0x80, 0x80}), false, "Invalid UTF-8 at byte offset 0: 0xF4 0x90 0x80 0x80"},
      {Bytes({0xED, 0x9F, 0xBF}), true, ""},
      {Bytes({0xF4, 0x8F, 0xBF, 0xBF}), true, ""},
      {Bytes({0x61, 0x62, 0x63, 0xE2, 0x82}), false, "Invalid UTF-8 at byte offset 3: 0xE2 0x82"},
      {"123456789" + Bytes({0x80}), false, "Invalid UTF-8 at byte offset 9: 0x80"},
      {"\xC3\xA9\xF0\x9F\x98\x80" + Bytes({0xFF, 'a', 'b', 'c', 'd', 'e'}), false,
       "Invalid UTF-8 at byte offset 6: 0xFF 0x61 0x62 0x63"},
      {Bytes({0xE0, 0x9F, 0x80}), false, "Invalid UTF-8 at byte offset 0: 0xE0 0x9F 0x80"},
      {Bytes({0xF0, 0x8F, 0x80, 0x80}), false, "Invalid UTF-8 at byte offset 0: 0xF0 0x8F 0x80 0x80"},
      {Bytes({0xF5, 0x80}), false, "Invalid UTF-8 at byte offset 0: 0xF5 0x80"},
  };
  for (auto& c : cases) {
    std::error_code ec;
    EXPECT_EQ(IsValidUtf8(c.in, ec), c.valid) << c.detail;
    if (c.valid) {
      EXPECT_EQ(ec.value(), 0);
      EXPECT_EQ(&ec.category(), &std::system_category());
      EXPECT_NO_THROW(ValidateUtf8(c.in));
    } else {
      // The error code holds only the number 1 and its category; the text with offset and bytes is
      // looked up when message() is called.
      EXPECT_EQ(ec.value(), 1);
      EXPECT_STREQ(ec.category().name(), "hostkit/utf8");
      EXPECT_EQ(ec.message(), c.detail);
      try {
        ValidateUtf8(c.in);
        ADD_FAILURE() << "no throw for " << c.detail;
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), c.detail);
      }
    }
  }
}

TEST(Utf8Validation, DetailTextIsPerThreadAndKeptAfterSuccess) {
  std::error_code ec;
  ASSERT_FALSE(IsValidUtf8(Bytes({0xC0, 0x80}), ec));
  std::string seenByOther = "unset";
  std::error_code otherEc;
  // The same error code gives an empty message in the new thread, because the text belongs to the
  // calling thread. That thread then fails a validation of its own, which must not replace the
  // text seen here. The join comes before the checks, so both strings are finished when they are
  // read.
  std::thread([&] {
    seenByOther = ec.message();  // the other thread's own, still empty, text
    IsValidUtf8(Bytes({'x', 0xFF}), otherEc);
  }).join();
  EXPECT_EQ(seenByOther, "");
  EXPECT_EQ(ec.message(), "Invalid UTF-8 at byte offset 0: 0xC0 0x80");
  // Success resets the error code but leaves the last text in place, so the text alone does not
  // tell whether the latest call failed.
  EXPECT_TRUE(IsValidUtf8("fine", ec));
  EXPECT_EQ(ec.value(), 0);
  EXPECT_EQ(detail::Utf8ErrorDetail(), "Invalid UTF-8 at byte offset 0: 0xC0 0x80");
  // The overload without an error code records its text too.
  EXPECT_FALSE(IsValidUtf8(Bytes({0xE2})));
  EXPECT_EQ(detail::Utf8ErrorDetail(), "Invalid UTF-8 at byte offset 0: 0xE2");
}

TEST(Utf8Validation, FastPathBoundaries) {
  // A non-ASCII byte at every position of the first and second 8-byte words.
  for (size_t pos = 0; pos < 20; ++pos) {
    // The 24 bytes make three whole words. The stray continuation byte is the only fault, so the
    // offset returned must be its position.
    std::string s(24, 'a');
    s[pos] = static_cast<char>(0x80);
    EXPECT_EQ(detail::ScanUtf8(reinterpret_cast<const unsigned char*>(s.data()), s.size(), detail::ScanMode::Offset),
              pos);
  }
}

// Every vector validator this processor runs agrees with the scalar one, wherever a sequence stands
// against the edges of its vectors and pairs of vectors, and wherever the text ends.
class VectorValidators : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so the tests may count on at least one
  // validator.
  void SetUp() override {
    for (auto v : {detail::Utf8Validator::Avx2, detail::Utf8Validator::Avx512})
      if (detail::Utf8ValidatorAvailable(v)) validators.push_back(v);
    if (validators.empty()) GTEST_SKIP() << "this processor has neither AVX2 nor AVX-512BW";
  }
  // The scalar result is the reference, and only the first validator that disagrees is reported.
  // In the failure text ASCII stands as it is and other bytes as decimal numbers, so 0xC3 prints
  // as <195>.
  void ExpectAgree(const std::string& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const bool expected = detail::ValidateUtf8With(detail::Utf8Validator::Scalar, p, s.size());
    for (auto v : validators) {
      if (detail::ValidateUtf8With(v, p, s.size()) == expected) continue;
      std::string hex;
      for (unsigned char c : s) hex += (c < 0x80 ? std::string(1, static_cast<char>(c)) : "<" + std::to_string(c) + ">");
      ADD_FAILURE() << "validator " << static_cast<int>(v) << " says " << !expected << " for " << s.size()
                    << " bytes: " << hex;
      return;
    }
  }
  std::vector<detail::Utf8Validator> validators;
};

TEST_F(VectorValidators, EveryPairAtVectorEdges) {
  // A pair at 31, 63 or 127 has one byte on each side of a 32-, 64- or 128-byte boundary; 62 puts
  // it last in a 64-byte block and 0 at the very start.
  for (size_t offset : {0u, 31u, 62u, 63u, 127u}) {
    std::string s(130, 'a');
    for (int a = 0; a < 256; ++a)
      for (int b = 0; b < 256; ++b) {
        s[offset] = static_cast<char>(a);
        s[offset + 1] = static_cast<char>(b);
        ExpectAgree(s);
        if (HasFailure()) return;
      }
  }
}

TEST_F(VectorValidators, ThreeAndFourByteSequencesAtVectorEdges) {
  // All four-byte combinations would be too many, so these 25 values stand at or next to the
  // limits where the rules for lead and continuation bytes change. The offsets split a sequence
  // over a boundary: three bytes before it and one after at 29, 61 and 125, two and two at 62.
  const int edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                       0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF3, 0xF4, 0xF5, 0xF8, 0xFF};
  for (size_t offset : {29u, 61u, 62u, 125u}) {
    std::string s(131, 'a');
    for (int a : edges)
      for (int b : edges)
        for (int c : edges)
          for (int d : edges) {
            s[offset] = static_cast<char>(a), s[offset + 1] = static_cast<char>(b);
            s[offset + 2] = static_cast<char>(c), s[offset + 3] = static_cast<char>(d);
            ExpectAgree(s);
            if (HasFailure()) return;
          }
  }
}

TEST_F(VectorValidators, TextsOfEveryLengthCutAnywhereAndDamaged) {
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 random(7);
  const char* pieces[] = {"a", "plain ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xED\x9F\xBF", "\xF4\x8F\xBF\xBF"};
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    const size_t length = 1 + random() % 300;
    while (s.size() < length) s += pieces[random() % 7];
    ExpectAgree(s);                             // valid
    ExpectAgree(s.substr(0, random() % (s.size() + 1)));  // cut, often inside a sequence
    // The damaged text may still be valid by chance; the test asks only for agreement, not for a
    // given answer.
    s[random() % s.size()] = static_cast<char>(random());  // one byte damaged
    ExpectAgree(s);
    if (HasFailure()) return;
  }
}

TEST_F(VectorValidators, LastBytesOfAPage) {
  // A text that ends where its page ends: the partial last vector reads nothing beyond it.
  const long page = sysconf(_SC_PAGESIZE);
  void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  // The second page cannot be read, so a load that goes even one byte past the end stops the test
  // with a fault.
  ASSERT_EQ(mprotect(static_cast<char*>(map) + page, page, PROT_NONE), 0);
  auto* end = static_cast<unsigned char*>(map) + page;
  for (size_t n = 1; n < 200; ++n) {
    std::memset(end - n, 'a', n);
    for (auto v : validators) EXPECT_TRUE(detail::ValidateUtf8With(v, end - n, n));
    // A lead byte as the last byte is an unfinished sequence, so the end of the text must be
    // checked as well. The next round's memset overwrites it.
    end[-1] = 0xC3;
    for (auto v : validators) EXPECT_FALSE(detail::ValidateUtf8With(v, end - n, n));
  }
  munmap(map, 2 * page);
}

TEST(Utf8Conversion, Utf8ToUtf16) {
  EXPECT_EQ(Utf8ToUtf16(""), u"");
  // U+1F600 lies above U+FFFF and becomes a surrogate pair.
  EXPECT_EQ(Utf8ToUtf16("a\xF0\x9F\x98\x80"), (std::u16string{u'a', 0xD83D, 0xDE00}));
  try {
    Utf8ToUtf16(Bytes({'a', 0xC3}));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid UTF-8 sequence: 1113");
  }
}

TEST(Utf8Conversion, Utf16ToUtf8IsLenient) {
  EXPECT_EQ(Utf16ToUtf8(std::u16string{0xD83D, 0xDE00}), "\xF0\x9F\x98\x80");
  // A surrogate without its partner becomes U+FFFD, three bytes in UTF-8, where the opposite
  // direction throws on bad input.
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
  EXPECT_EQ(Utf16ToUtf8(std::u16string()), "");
}

TEST(Utf8Conversion, RawBuffer) {
  const char16_t text[] = u"hi\xE9";
  // The length is in bytes, not units: 6 covers the three characters. 3 bytes do not make whole
  // units and give an empty string, as do a null pointer and a length of 0.
  EXPECT_EQ(Utf16ToUtf8(text, 6), "hi\xC3\xA9");
  EXPECT_EQ(Utf16ToUtf8(text, 3), "");
  EXPECT_EQ(Utf16ToUtf8(nullptr, 4), "");
  EXPECT_EQ(Utf16ToUtf8(text, 0), "");
}

TEST(Utf8Validation, EveryPositionOfALongTextIsChecked) {
  // Bad and good sequences at every offset around the 16- and 64-byte steps of the fast scan.
  for (size_t at = 0; at < 200; ++at) {
    std::string text(200, 'a');
    text[at] = '\xFF';
    EXPECT_FALSE(mvk::string::IsValidUtf8(text)) << at;
    // The lead byte is followed by an 'a' or, at position 199, by the end of the text.
    text[at] = '\xC3';
    EXPECT_FALSE(mvk::string::IsValidUtf8(text)) << at << ": a lead byte without its continuation";
    if (at + 1 < text.size()) {
      text[at + 1] = '\xA9';
      EXPECT_TRUE(mvk::string::IsValidUtf8(text)) << at;
      // The limit keeps the last byte out of the pair just written: at 197 the pair fills 197 and
      // 198, and the stray byte goes to 199.
      if (at + 2 < text.size()) {
        text.back() = '\x80';
        EXPECT_FALSE(mvk::string::IsValidUtf8(text)) << at << ": a stray continuation at the end";
      }
    }
  }
}
