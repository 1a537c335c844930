// utmp/wtmp record files for the session and logon tests.
#pragma once

#include <cstring>
#include <fstream>
#include <string>
#include <sys/time.h>
#include <utmp.h>
#include <vector>

namespace testing_support {

// One record in plain types. Tests fill it by position, so the order of the fields matters.
struct LoginRecord {
  short type = USER_PROCESS;
  pid_t pid = 0;
  std::string line;
  std::string user;
  std::string host;
  int64_t seconds = 0;
  int32_t micros = 0;
};

inline void WriteRecords(const std::string& path, const std::vector<LoginRecord>& records) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const LoginRecord& r : records) {
    struct utmp u;
    // Zeroing clears the fields not set below, along with any padding, before the raw bytes are
    // written.
    std::memset(&u, 0, sizeof(u));
    u.ut_type = r.type;
    u.ut_pid = r.pid;
    // A utmp text field may be full without a closing NUL, so strncpy gets its whole size.
    std::strncpy(u.ut_line, r.line.c_str(), sizeof(u.ut_line));
    std::strncpy(u.ut_user, r.user.c_str(), sizeof(u.ut_user));
    std::strncpy(u.ut_host, r.host.c_str(), sizeof(u.ut_host));
    u.ut_tv.tv_sec = static_cast<int32_t>(r.seconds);
    u.ut_tv.tv_usec = r.micros;
    out.write(reinterpret_cast<const char*>(&u), sizeof(u));
  }
}

}  // namespace testing_support
