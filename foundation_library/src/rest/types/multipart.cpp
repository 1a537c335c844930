#include "rest/types/multipart.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>
#include <variant>

namespace mvkfl::rest {

namespace {

constexpr size_t kRewind = std::numeric_limits<size_t>::max();
constexpr size_t kFilePiece = 1 << 20;

// The body's delimiter inside a text part would end the part there and start one of the text's
// choosing.
void CheckContent(const std::string& text) {
  if (text.find("--" + MultipartBoundary) != std::string::npos)
    throw std::runtime_error("Cannot create multipart body with the boundary inside a text part");
}

// The header texts are written unescaped, so a line break would start a header of the caller's
// choosing and a quote would end the attribute early.
void CheckAttribute(const std::string& text, const char* what) {
  if (text.find_first_of("\r\n\"") != std::string::npos) {
    throw std::runtime_error(std::string("Cannot create multipart header with a line break or quote in ") + what);
  }
}

}  // namespace

TextNBuf::TextNBuf(std::string text) : text(std::move(text)) {}

std::string TextNBuf::Read(size_t n) {
  if (n == kRewind) {
    position = 0;
    return "";
  }
  const size_t count = std::min(n, text.size() - position);
  std::string piece = text.substr(position, count);
  position += count;
  return piece;
}

FileNBuf::FileNBuf(std::function<bool(char*, size_t&)> reader) : reader(std::move(reader)) {}

std::string FileNBuf::Read(size_t n) {
  if (n == kRewind) {
    size_t count = kRewind;
    // No buffer: a rewind must not write.
    reader(nullptr, count);
    return "";
  }
  // In pieces of bounded size: a request for nearly everything must not allocate it up front.
  std::string buffer;
  do {
    const size_t want = std::min(n - buffer.size(), kFilePiece);
    const size_t at = buffer.size();
    buffer.resize(at + want);
    size_t count = want;
    if (!reader(buffer.data() + at, count)) {
      buffer.resize(at);
      break;
    }
    // A reader that claims more than it was given cannot have written it.
    count = std::min(count, want);
    buffer.resize(at + count);
    if (count < want) break;
  } while (buffer.size() < n);
  return buffer;
}

std::string MakePartHeader(const Part& part) {
  if (part.name.empty()) throw std::runtime_error("Cannot create multipart header without name");
  CheckAttribute(part.name, "name");
  std::string header = "Content-Disposition: form-data;name=\"" + part.name + "\";";
  if (const File* file = std::get_if<File>(&part.content)) {
    CheckAttribute(file->filename, "filename");
    header += "filename=\"" + file->filename + "\";\r\nContent-Type: text/plain\r\n";
  } else if (const Text* text = std::get_if<Text>(&part.content)) {
    CheckContent(text->text);
    header += "\r\n";
    if (!part.contentType.empty()) {
      CheckAttribute(part.contentType, "content type");
      header += "Content-Type: " + part.contentType + "\r\n";
    }
  } else {
    throw std::runtime_error("Unknown part content type encountered.");
  }
  return header + "\r\n";
}

size_t GetPartHeaderSize(const Part& part) {
  try {
    return MakePartHeader(part).size();
  } catch (const std::runtime_error& error) {
    throw std::runtime_error(std::string("Unable to get part header size: ") + error.what());
  }
}

std::unique_ptr<NBuf> MakePartSource(const Part& part) {
  if (const File* file = std::get_if<File>(&part.content)) return std::make_unique<FileNBuf>(file->reader);
  if (const Text* text = std::get_if<Text>(&part.content)) return std::make_unique<TextNBuf>(text->text);
  throw std::runtime_error("Unknown part content type encountered.");
}

uint64_t GetMultipartLength(const Multipart& multipart) {
  if (multipart.parts.empty()) return 0;
  uint64_t length = CloseDelimiter.size();
  for (const Part& part : multipart.parts) {
    length += DelimiterLine.size() + GetPartHeaderSize(part) + Crlf.size();
    if (const Text* text = std::get_if<Text>(&part.content)) length += text->text.size();
  }
  return length;
}

struct MultipartReader::Impl {
  const std::vector<Part>& parts;
  size_t current = 0;
  bool headerEmitted = false;
  std::unique_ptr<NBuf> source;
};

MultipartReader::MultipartReader(const std::vector<Part>& parts) : impl(new Impl{parts, 0, false, nullptr}) {}

MultipartReader::~MultipartReader() = default;

std::string MultipartReader::Read(size_t max) {
  // A zero-byte request would come back empty, which means "complete".
  max = std::max<size_t>(max, 1);
  Impl& state = *impl;
  if (state.current >= state.parts.size()) return "";
  std::string piece;
  for (;;) {
    const Part& part = state.parts[state.current];
    // The largest size is the sources' rewind request: a caller's size never becomes one.
    size_t room = std::min(max > piece.size() ? max - piece.size() : 0, kRewind - 1);
    if (!state.headerEmitted) {
      const std::string header = DelimiterLine + MakePartHeader(part);
      state.source = MakePartSource(part);
      state.source->Read(kRewind);
      state.headerEmitted = true;
      piece += header;
      room = room > header.size() ? room - header.size() : 0;
    }
    piece += state.source->Read(room);
    if (piece.size() >= max) return piece;
    // The source gave less than asked: the part is complete.
    piece += Crlf;
    state.source.reset();
    state.headerEmitted = false;
    if (++state.current >= state.parts.size()) return piece + CloseDelimiter;
  }
}

}  // namespace mvkfl::rest
