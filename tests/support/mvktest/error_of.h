// The exception text of a call, for comparing whole error messages.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace mvktest {

// The what() of an exception of type E thrown by the call, or a marker when none was.
template <typename E = std::exception>
std::string ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const E& error) {
    return error.what();
  }
  return "<no exception>";
}

}  // namespace mvktest
