// The option types of an HTTP request. Each option is its own type so that a request names the
// options it sets by type; these records are built inline by foundation's and registration's
// callers, so their members and their order are part of the interface.
#pragma once

#include <mvkfl/export.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace mvkfl::rest {

// One text under a distinct type per option; the virtual destructor is the only polymorphism.
template <typename T>
class UniqueStrType {
 public:
  UniqueStrType() = default;
  explicit UniqueStrType(std::string text) : value(std::move(text)) {}
  UniqueStrType(const UniqueStrType&) = default;
  UniqueStrType(UniqueStrType&&) noexcept = default;
  UniqueStrType& operator=(const UniqueStrType&) = default;
  UniqueStrType& operator=(UniqueStrType&&) noexcept = default;
  virtual ~UniqueStrType() = default;

  std::string value;
};

class MVKFL_API Bearer : public UniqueStrType<Bearer> {
 public:
  Bearer() = default;
  Bearer(const std::string& text);
  Bearer(const char* text);
};

class MVKFL_API Body : public UniqueStrType<Body> {
 public:
  Body() = default;
  Body(const std::string& text);
  Body(const char* text);
};

class MVKFL_API ContentType : public UniqueStrType<ContentType> {
 public:
  ContentType() = default;
  ContentType(const std::string& text);
  ContentType(const char* text);
};

// Built by the session, never by callers.
class MVKFL_API UserAgent : public UniqueStrType<UserAgent> {
 public:
  UserAgent() = default;
  UserAgent(const std::string& text);
  UserAgent(const char* text);
};

struct RequestType {
  int32_t value = 0;
};

struct HeartbeatInterval {
  int64_t seconds = 0;
};

struct ConnectTimeout {
  int64_t seconds = 0;
};

struct RequestTimeout {
  int64_t seconds = 0;
};

struct MaxDownloadBytes {
  uint64_t bytes = 0;
};

// Query parameters, name and value, in the order given.
class MVKFL_API Parameters {
 public:
  Parameters() = default;
  Parameters(std::initializer_list<std::pair<std::string, std::string>> pairs);

  std::vector<std::pair<std::string, std::string>> parameters;
};

// The content of a text part.
class MVKFL_API Text {
 public:
  Text() = default;
  Text(std::string content);
  Text(const char* content);

  std::string text;
};

// The content of a file part. The reader fills at most n bytes, sets n to the number written and
// returns true, or returns false when nothing more can be read; n equal to the largest size_t
// asks it to start again from the beginning.
class MVKFL_API File {
 public:
  File() = default;
  File(std::string filename, std::function<bool(char*, size_t&)> reader);

  std::string filename;
  std::function<bool(char*, size_t&)> reader;
};

class MVKFL_API Part {
 public:
  Part(const File& file, std::string name, std::string contentType);
  Part(const Text& text, std::string name, std::string contentType);

  std::string name;
  std::variant<File, Text> content;  // 0 file, 1 text
  std::string contentType;
};

class MVKFL_API Multipart {
 public:
  Multipart() = default;
  Multipart(std::initializer_list<Part> parts);

  bool empty() const;

  std::vector<Part> parts;
};

namespace detail {

// Header names that differ only in case are one key.
struct CaseInsensitiveCompare {
  bool operator()(const std::string& left, const std::string& right) const {
    const size_t common = left.size() < right.size() ? left.size() : right.size();
    for (size_t i = 0; i < common; ++i) {
      const int l = std::tolower(static_cast<unsigned char>(left[i]));
      const int r = std::tolower(static_cast<unsigned char>(right[i]));
      if (l != r) return l < r;
    }
    return left.size() < right.size();
  }
};

}  // namespace detail

}  // namespace mvkfl::rest
