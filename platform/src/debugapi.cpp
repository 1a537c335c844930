/*
 * Reports a tracer when the TracerPid line of /proc/self/status holds a nonzero digit; an
 * unreadable file means none.
 */
#include <win32/debugapi.h>

#include <fstream>
#include <string>

BOOL WINAPI IsDebuggerPresent(void) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("TracerPid:", 0) != 0) continue;
    const size_t digit = line.find_first_of("123456789");
    return digit != std::string::npos ? TRUE : FALSE;
  }
  return FALSE;
}
