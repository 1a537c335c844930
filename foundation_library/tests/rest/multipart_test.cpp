/*
 * Checks multipart/form-data bodies byte for byte: the framing around each part, the announced
 * length, and the texts that are refused. Most tests build parts from text or from a callable that
 * acts as a file, drain them through a MultipartReader and compare the result with a body
 * assembled by hand from the two delimiter constants. The length is computed apart from the
 * reading, so both paths are tested against the same expected bytes and the same bad input.
 */
#include "../../src/rest/types/multipart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include <mvktest/error_of.h>

namespace mvkfl::rest {
namespace {

using mvktest::ErrorOf;

// The boundary with two more dashes in front and a line break behind: 28 dashes, 24 digits and 2
// bytes make 54. The close delimiter adds two dashes and ends in two line breaks, 58 bytes. Both
// are spelled out here so that a change to the library's constants shows up as a failure.
const std::string kDelimiter = "----------------------------452010808685511110576809\r\n";
const std::string kClose = "----------------------------452010808685511110576809--\r\n\r\n";

// An empty piece is the only end signal, so a reader that returned one in mid-body would cut the
// result short. Each call makes its own reader and so starts from the first part.
std::string ReadAll(const std::vector<Part>& parts, size_t max) {
  MultipartReader reader(parts);
  std::string body;
  for (std::string piece = reader.Read(max); !piece.empty(); piece = reader.Read(max)) body += piece;
  return body;
}

// A reader over a fixed text that follows the file reader protocol and counts its rewinds.
struct FakeFile {
  std::string data;
  size_t position = 0;
  int rewinds = 0;
  bool operator()(char* buffer, size_t& count) {
    // The largest size_t is no read size but the request to start over; nothing is copied and the
    // buffer is left alone.
    if (count == std::numeric_limits<size_t>::max()) {
      position = 0;
      ++rewinds;
      count = 0;
      return true;
    }
    // False means the end, and an empty text gives it on the first read. The check also keeps the
    // subtraction below from wrapping.
    if (position >= data.size()) return false;
    count = std::min(count, data.size() - position);
    data.copy(buffer, count, position);
    position += count;
    return true;
  }
};

TEST(RestMultipart, Constants) {
  EXPECT_EQ(MultipartContentType, "multipart/form-data; boundary=--------------------------452010808685511110576809");
  // 30 characters up to and including "boundary=", then 50 of boundary.
  EXPECT_EQ(MultipartContentType.size(), 80u);
  EXPECT_EQ(DelimiterLine, kDelimiter);
  EXPECT_EQ(CloseDelimiter, kClose);
}

TEST(RestMultipart, OneTextPartExactBytes) {
  const Multipart multipart{Part(Text("abc"), "n", "")};
  const std::string header = "Content-Disposition: form-data;name=\"n\";\r\n\r\n";
  ASSERT_EQ(header.size(), 44u);
  const std::string expected = kDelimiter + header + "abc\r\n" + kClose;
  // 54 for the delimiter, 44 for the header, 5 for "abc" and its line break, 58 for the close
  // delimiter.
  EXPECT_EQ(expected.size(), 161u);
  for (size_t max : {size_t{1}, size_t{10}, size_t{100}, size_t{16384}}) {
    EXPECT_EQ(ReadAll(multipart.parts, max), expected) << max;
  }
  EXPECT_EQ(GetMultipartLength(multipart), 161u);
}

TEST(RestMultipart, HeadersOfTextAndFileParts) {
  EXPECT_EQ(MakePartHeader(Part(Text("{}"), "doc", "application/json")),
            "Content-Disposition: form-data;name=\"doc\";\r\nContent-Type: application/json\r\n\r\n");
  // The part is given application/octet-stream, yet the expected header of a file says text/plain.
  EXPECT_EQ(MakePartHeader(Part(File("a.log", FakeFile{}), "up", "application/octet-stream")),
            "Content-Disposition: form-data;name=\"up\";filename=\"a.log\";\r\nContent-Type: text/plain\r\n\r\n");
}

TEST(RestMultipart, TextAndFileStreamAndLength) {
  FakeFile file{std::string(40000, 'x')};
  // Passed by reference so that the rewinds are counted in this object and not in a copy held by
  // the part.
  const Multipart multipart{Part(Text("abc"), "t", ""), Part(File("f", std::ref(file)), "f", "")};
  const std::string fileHeader =
      "Content-Disposition: form-data;name=\"f\";filename=\"f\";\r\nContent-Type: text/plain\r\n\r\n";
  const std::string textPart = kDelimiter + "Content-Disposition: form-data;name=\"t\";\r\n\r\nabc\r\n";
  const std::string expected = textPart + kDelimiter + fileHeader + file.data + "\r\n" + kClose;
  EXPECT_EQ(ReadAll(multipart.parts, 16384), expected);
  EXPECT_EQ(file.rewinds, 1);
  // The file's bytes count nothing in the announced length.
  EXPECT_EQ(GetMultipartLength(multipart), expected.size() - file.data.size());

  // Reading again from a fresh reader rewinds the file and sends it whole again.
  EXPECT_EQ(ReadAll(multipart.parts, 7), expected);
  // Two rewinds for two complete readings: computing the length in between did not touch the file.
  EXPECT_EQ(file.rewinds, 2);
}

TEST(RestMultipart, PiecesRespectMaxExceptForHeaders) {
  const std::vector<Part> parts{Part(Text(std::string(25, 'a')), "n", "")};
  MultipartReader reader(parts);
  const std::string first = reader.Read(10);
  // The first piece is 54 + 44 = 98 bytes although 10 were asked for: a header is not split. The
  // 25 characters then come as 10, 10 and 5, the last with the closing lines attached.
  EXPECT_EQ(first, kDelimiter + "Content-Disposition: form-data;name=\"n\";\r\n\r\n");
  EXPECT_EQ(reader.Read(10), std::string(10, 'a'));
  EXPECT_EQ(reader.Read(10), std::string(10, 'a'));
  EXPECT_EQ(reader.Read(10), std::string(5, 'a') + "\r\n" + kClose);
  EXPECT_EQ(reader.Read(10), "");
  EXPECT_EQ(reader.Read(10), "");
  // A zero-byte request still makes progress instead of looking like the end.
  EXPECT_EQ(ReadAll(parts, 0), ReadAll(parts, 4096));
  // Without parts there is no body at all, not even a close delimiter, and the length agrees.
  EXPECT_EQ(MultipartReader({}).Read(10), "");
  EXPECT_EQ(GetMultipartLength(Multipart{}), 0u);
}

TEST(RestMultipart, OverclaimingReaderCannotLeakMemory) {
  const std::vector<Part> parts{Part(File("f",
                                          [](char* buffer, size_t& count) {
                                            if (count == std::numeric_limits<size_t>::max()) return true;
                                            std::fill(buffer, buffer + count, 'z');
                                            // Claims 100 bytes more than were written; the reader
                                            // must cut the piece to the size asked for, or bytes
                                            // from beyond the filled buffer would go out. This
                                            // source never reports an end, so ReadAll would not
                                            // return.
                                            count += 100;
                                            return true;
                                          }),
                                     "f", "")};
  MultipartReader reader(parts);
  reader.Read(10);  // delimiter and header
  EXPECT_EQ(reader.Read(10), std::string(10, 'z'));
}

// Only the sources' own rewind call rewinds: a caller asking for the largest size in the middle of a
// part gets the rest of the body, exactly as announced.
TEST(RestMultipart, LargestReadSizeDoesNotRewind) {
  const std::string file(3 << 20, 'f');
  const std::vector<Part> parts{Part(Text(std::string(100, 't')), "a", ""), Part(File("f.bin", FakeFile{file}), "b", "")};
  MultipartReader reader(parts);
  // Asks for 114 bytes, 16 more than the first delimiter and header take, so part of the 100
  // characters is still unsent when the largest size is first used.
  std::string body = reader.Read(kDelimiter.size() + 60);
  for (std::string piece = reader.Read(std::numeric_limits<size_t>::max()); !piece.empty();
       piece = reader.Read(std::numeric_limits<size_t>::max()))
    body += piece;
  // The announced length leaves out file bytes, so the second part is added by hand: delimiter,
  // header, file and the 2 bytes of its line break, with the close delimiter moved to the end.
  EXPECT_EQ(body.size(), GetMultipartLength(Multipart{parts[0]}) - kClose.size() + kDelimiter.size() +
                             GetPartHeaderSize(parts[1]) + file.size() + 2 + kClose.size());
  EXPECT_EQ(body, ReadAll(parts, 16384));
}

TEST(RestMultipart, Failures) {
  const Part unnamed(Text("x"), "", "");
  // The length calculation puts its own prefix before the message, while the reader passes the
  // bare text on.
  EXPECT_EQ(ErrorOf<std::runtime_error>([&] { GetMultipartLength(Multipart{unnamed}); }),
            "Unable to get part header size: Cannot create multipart header without name");
  EXPECT_EQ(ErrorOf<std::runtime_error>([&] { MultipartReader({unnamed}).Read(100); }),
            "Cannot create multipart header without name");

  // Header texts are written unescaped, so they must not break out of their line or quotes.
  const Part injections[] = {Part(Text("x"), "n\r\nX-Evil: 1", ""), Part(Text("x"), "n\"", ""),
                             Part(Text("x"), "n", "text/plain\r\nX-Evil: 1"), Part(File("f\r\n", FakeFile{}), "n", "")};
  for (const Part& part : injections) {
    EXPECT_EQ(
        ErrorOf<std::runtime_error>([&] { MakePartHeader(part); }).rfind("Cannot create multipart header with", 0), 0u);
  }

  // A text that holds the delimiter would forge parts.
  for (const std::string& text : {kDelimiter, "a\r\n" + kDelimiter.substr(0, kDelimiter.size() - 2) + "--"}) {
    // The second text has the close form in mid-text with no line break after it, so the check
    // cannot depend on a complete delimiter line.
    const Part forging(Text(text), "n", "");
    EXPECT_EQ(ErrorOf<std::runtime_error>([&] { GetMultipartLength(Multipart{forging}); }),
              "Unable to get part header size: Cannot create multipart body with the boundary inside a text part");
    EXPECT_EQ(ErrorOf<std::runtime_error>([&] { MultipartReader({forging}).Read(100); }),
              "Cannot create multipart body with the boundary inside a text part");
  }

  const std::vector<Part> throwing{Part(File("f",
                                             [](char*, size_t& count) -> bool {
                                               // Rewinding succeeds, so the error can only come
                                               // from reading data, and it must reach the caller
                                               // with its text unchanged.
                                               if (count == std::numeric_limits<size_t>::max()) return true;
                                               throw std::runtime_error("disk gone");
                                             }),
                                        "f", "")};
  MultipartReader reader(throwing);
  EXPECT_EQ(ErrorOf<std::runtime_error>([&] { reader.Read(100); }), "disk gone");
}

}  // namespace
}  // namespace mvkfl::rest
