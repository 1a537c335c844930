// The exception type thrown by foundation and registration.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace mvkfl::util {

// Header-only; default visibility keeps one type identity for catch sites in every library.
class __attribute__((visibility("default"))) Exception : public std::exception {
 public:
  Exception(std::string message, std::string file, int line)
      : message(std::move(message)), file(std::move(file)), line(line) {
    text = this->message + " (" + this->file + ":" + std::to_string(this->line) + ")";
  }
  ~Exception() override = default;

  // The bare message: callers compare it literally.
  const char* what() const noexcept override { return message.c_str(); }

  std::string message;
  std::string text;
  std::string file;
  int line;
};

}  // namespace mvkfl::util
