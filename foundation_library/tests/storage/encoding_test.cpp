/*
 * Feeds byte strings through a stream into the reader that turns UTF-8 and UTF-16 input into
 * UTF-8. A byte order mark at the current position selects the decoding and is dropped; without
 * one the bytes pass through unchanged. The limit counts input bytes, mark included, and also
 * decides where the stream stands afterwards. UTF-16 that can't be converted, by odd length or by
 * a lone surrogate, throws.
 */
#include <gtest/gtest.h>
#include <mvkfl/storage/encoding.h>
#include <mvkfl/util/exception.h>

#include <sstream>
#include <stdexcept>
#include <string>

using mvkfl::storage::encoding::GetUtf8String;
using mvkfl::storage::encoding::ReadBytes;

namespace {

// Takes unsigned values because a byte such as 0xEF in braces would be a narrowing error for a
// signed char. Zero bytes are kept, as UTF-16 input needs them.
std::string Bytes(std::initializer_list<unsigned> values) {
  std::string out;
  for (unsigned v : values) out.push_back(static_cast<char>(v));
  return out;
}

struct Case {
  const char* name;
  std::string input;
  size_t limit;
  std::string expected;
};

TEST(EncodingReader, DecodesByMark) {
  // The non-ASCII cases hold a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
  // U+1F600. In "limit inside utf8 mark" the limit of 3 is used up by the mark, so the letter
  // after it is not read.
  const Case cases[] = {
      {"utf8 mark", Bytes({0xEF, 0xBB, 0xBF, 'a', 'b'}), 100, "ab"},
      {"utf8 mark alone", Bytes({0xEF, 0xBB, 0xBF}), 100, ""},
      {"utf16le", Bytes({0xFF, 0xFE, 'a', 0, 'b', 0}), 100, "ab"},
      {"utf16be", Bytes({0xFE, 0xFF, 0, 'a', 0, 'b'}), 100, "ab"},
      {"utf16le mark alone", Bytes({0xFF, 0xFE}), 100, ""},
      {"utf16be non-ascii", Bytes({0xFE, 0xFF, 0x00, 0xE9, 0xD8, 0x3D, 0xDE, 0x00}), 100, "\u00E9\U0001F600"},
      {"utf16le non-ascii", Bytes({0xFF, 0xFE, 0xE9, 0x00, 0x3D, 0xD8, 0x00, 0xDE}), 100, "\u00E9\U0001F600"},
      // A UTF-32 little-endian mark reads as UTF-16 little-endian followed by U+0000.
      {"utf32le mark", Bytes({0xFF, 0xFE, 0, 0, 'A', 0}), 100, std::string("\0A", 2)},
      {"no mark", "abc", 100, "abc"},
      {"limit", "abc", 2, "ab"},
      {"limit inside utf8 mark", Bytes({0xEF, 0xBB, 0xBF, 'a'}), 3, ""},
      // Two bytes EF BB are no UTF-8 mark: they pass through.
      {"partial utf8 mark", Bytes({0xEF, 0xBB}), 100, Bytes({0xEF, 0xBB})},
      {"empty stream", "", 100, ""},
      {"zero limit", "abc", 0, ""},
      // UTF-8 is passed through without validation, with or without a mark.
      {"invalid utf8 after mark", Bytes({0xEF, 0xBB, 0xBF, 0xC3, 0x28, 0xFF}), 100, Bytes({0xC3, 0x28, 0xFF})},
      {"invalid utf8 without mark", Bytes({0xC3, 0x28, 0xFF}), 100, Bytes({0xC3, 0x28, 0xFF})},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.input);
    EXPECT_EQ(GetUtf8String(in, c.limit), c.expected) << c.name;
  }
}

TEST(EncodingReader, ReadsFromCurrentPositionAndStopsAtLimit) {
  std::istringstream in("x" + Bytes({0xEF, 0xBB, 0xBF}) + "abc");
  in.get();
  // The limit of 5 covers the 3 mark bytes and "ab". With the "x" read before, the position is 1 +
  // 5 = 6 and "c" is still there for the next reader.
  EXPECT_EQ(GetUtf8String(in, 5), "ab");
  EXPECT_EQ(in.tellg(), 6);
  EXPECT_EQ(in.get(), 'c');

  std::istringstream plain("abc");
  EXPECT_EQ(GetUtf8String(plain, 2), "ab");
  EXPECT_EQ(plain.get(), 'c');
}

TEST(EncodingReader, OddUtf16ByteCountThrows) {
  const std::string inputs[] = {
      Bytes({0xFF, 0xFE, 'a'}),
      Bytes({0xFE, 0xFF, 0, 'a', 0}),
      Bytes({0xFF, 0xFE, 'a', 0, 'b', 0}),  // even on disk, odd after the limit below
  };
  // The third input has 6 bytes, but the limit of 5 leaves 3 after the mark, which is no whole
  // number of UTF-16 units.
  const size_t limits[] = {100, 100, 5};
  for (size_t i = 0; i < 3; ++i) {
    std::istringstream in(inputs[i]);
    try {
      GetUtf8String(in, limits[i]);
      ADD_FAILURE() << "no exception for input " << i;
    } catch (const mvkfl::util::Exception& e) {
      EXPECT_STREQ(e.what(), "Invalid UTF-16 data: odd number of bytes.");
      EXPECT_EQ(e.file, "src/storage/encoding");
      EXPECT_EQ(e.line, 92);
    }
  }
}

TEST(EncodingReader, UnpairedSurrogatePropagatesConversionFailure) {
  // The unit D800 opens a pair, but 'a' follows it. The big-endian input below holds DC00, a
  // second half with nothing before it.
  std::istringstream le(Bytes({0xFF, 0xFE, 0x00, 0xD8, 'a', 0}));
  EXPECT_THROW(GetUtf8String(le, 100), std::runtime_error);
  std::istringstream be(Bytes({0xFE, 0xFF, 0xDC, 0x00}));
  EXPECT_THROW(GetUtf8String(be, 100), std::runtime_error);
}

TEST(EncodingReader, ReadBytesCutsShortReadAndLeavesStreamState) {
  std::istringstream in("abc");
  // Asking for 8 bytes runs into the end and sets eof, and the result shrinks to the 3 bytes read.
  // Asking for exactly 3 does not look past them, so that stream stays good.
  EXPECT_EQ(ReadBytes(in, 8), (std::vector<unsigned char>{'a', 'b', 'c'}));
  EXPECT_TRUE(in.eof());
  std::istringstream exact("abc");
  EXPECT_EQ(ReadBytes(exact, 3).size(), 3u);
  EXPECT_TRUE(exact.good());
}

}  // namespace
