// multipart/form-data bodies, produced piece by piece so that neither a file nor the whole body
// is held in memory at once.
#pragma once

#include <mvkfl/export.h>
#include <mvkfl/rest/options.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mvkfl::rest {

// Fixed for every request.
const std::string MultipartBoundary = "--------------------------452010808685511110576809";
const std::string MultipartContentType = "multipart/form-data; boundary=" + MultipartBoundary;

const std::string DelimiterLine = "--" + MultipartBoundary + "\r\n";
const std::string CloseDelimiter = "--" + MultipartBoundary + "--\r\n\r\n";
const std::string Crlf = "\r\n";

// The source of a part's bytes. Read with the largest size_t rewinds and returns "".
class NBuf {
 public:
  virtual ~NBuf() = default;
  virtual std::string Read(size_t n) = 0;
};

class TextNBuf : public NBuf {
 public:
  explicit TextNBuf(std::string text);
  std::string Read(size_t n) override;

 private:
  std::string text;
  size_t position = 0;
};

class FileNBuf : public NBuf {
 public:
  explicit FileNBuf(std::function<bool(char*, size_t&)> reader);
  std::string Read(size_t n) override;

 private:
  std::function<bool(char*, size_t&)> reader;
};

// A cursor over borrowed parts; the parts must outlive it.
class MVKFL_API MultipartReader {
 public:
  explicit MultipartReader(const std::vector<Part>& parts);
  ~MultipartReader();
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // The next piece of at least max bytes unless the body ends in it (a delimiter and part header
  // are never split, so a piece can exceed max); "" once the body is complete.
  std::string Read(size_t max);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

// The announced length; exact only when no part holds a file (file bytes count 0).
MVKFL_API uint64_t GetMultipartLength(const Multipart& multipart);
MVKFL_API size_t GetPartHeaderSize(const Part& part);
MVKFL_API std::string MakePartHeader(const Part& part);
std::unique_ptr<NBuf> MakePartSource(const Part& part);

}  // namespace mvkfl::rest
