// Keeps Windows Sockets started for a scope.
#pragma once

#include <win32/winsock2.h>

namespace mvkfl::network::detail {

// Windows counts WSAStartup calls, and each successful one needs its own WSACleanup. Copying is
// deleted because a copy would clean up a second time.
class WinsockGuard {
 public:
  WinsockGuard() {
    WSADATA data;
    result_ = WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~WinsockGuard() {
    if (Started()) WSACleanup();
  }
  WinsockGuard(const WinsockGuard&) = delete;
  WinsockGuard& operator=(const WinsockGuard&) = delete;

  bool Started() const { return result_ == 0; }
  int Error() const { return result_; }

 private:
  int result_;
};

}  // namespace mvkfl::network::detail
