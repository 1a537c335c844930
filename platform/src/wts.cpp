/*
 * Answers terminal session queries from the login records of the machine. ReadSessions builds the
 * list of sessions, and both query functions call it anew, so an id from one call may be gone by
 * the next. Results are returned in LocalAlloc memory, which the caller releases with
 * WTSFreeMemory.
 */
#include <win32/errors.h>
#include <win32/wtsapi32.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <utmp.h>
#include <vector>

#include "system_files.h"
#include "wide_text.h"

namespace {

struct Session {
  // 0 for the services entry, otherwise the process id from the login record.
  DWORD id;
  std::string station;
  std::string user;
  WTS_CONNECTSTATE_CLASS state;
};

// utmp fields may fill their array without a terminator, so the search for the end is bounded by
// the array's size.
std::string FixedText(const char* text, size_t size) { return std::string(text, ::strnlen(text, size)); }

// Signal 0 only tests whether the process exists, and EPERM means it does but belongs to another
// user. The test for pid > 0 matters because kill treats 0 and negative values as process groups.
bool Alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// Reads the sessions fresh on every call, as Windows answers from the live session table.
bool ReadSessions(std::vector<Session>* sessions) {
  sessions->clear();
  // Listed first and present even when there are no login records.
  sessions->push_back({0, "Services", "", WTSDisconnected});
  const char* env = std::getenv("MVK_UTMP_FILE");
  const char* path = env != nullptr && *env != '\0' ? env : _PATH_UTMP;
  std::vector<struct utmp> records;
  const int err = win32::detail::ReadLoginRecords(path, &records);
  if (err == ENOENT) return true;  // no utmp: nobody is logged on
  if (err != 0) {
    win32::set_last_error_from_errno(err);
    return false;
  }
  for (const struct utmp& record : records) {
    // A record can outlive its login, so one whose process has ended is skipped.
    if (record.ut_type != USER_PROCESS || !Alive(record.ut_pid)) continue;
    sessions->push_back({static_cast<DWORD>(record.ut_pid), FixedText(record.ut_line, sizeof(record.ut_line)),
                         FixedText(record.ut_user, sizeof(record.ut_user)), WTSActive});
  }
  return true;
}

}  // namespace

BOOL WINAPI WTSEnumerateSessionsW(HANDLE hServer, DWORD Reserved, DWORD Version, PWTS_SESSION_INFOW* ppSessionInfo,
                                  DWORD* pCount) {
  if (hServer != WTS_CURRENT_SERVER_HANDLE || Reserved != 0 || Version != 1 || ppSessionInfo == nullptr ||
      pCount == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<Session> sessions;
  if (!ReadSessions(&sessions)) return FALSE;
  // One block: the array, then the station names it points at.
  std::vector<std::u16string> names;
  size_t bytes = sessions.size() * sizeof(WTS_SESSION_INFOW);
  for (const Session& s : sessions) {
    names.push_back(win32::detail::WideText(s.station));
    // Each name needs its terminator as well: "Services" takes 9 units, 18 bytes.
    bytes += (names.back().size() + 1) * sizeof(WCHAR);
  }
  // A single allocation lets one WTSFreeMemory call release the array and the names together.
  auto* block = static_cast<unsigned char*>(LocalAlloc(LMEM_ZEROINIT, bytes));
  if (block == nullptr) return FALSE;
  auto* infos = reinterpret_cast<WTS_SESSION_INFOW*>(block);
  auto* text = reinterpret_cast<WCHAR*>(block + sessions.size() * sizeof(WTS_SESSION_INFOW));
  for (size_t i = 0; i < sessions.size(); ++i) {
    infos[i].SessionId = sessions[i].id;
    infos[i].State = sessions[i].state;
    infos[i].pWinStationName = text;
    // Copies the terminator too, and text then moves past it to the place of the next name.
    std::memcpy(text, names[i].c_str(), (names[i].size() + 1) * sizeof(WCHAR));
    text += names[i].size() + 1;
  }
  *ppSessionInfo = infos;
  *pCount = static_cast<DWORD>(sessions.size());
  return TRUE;
}

BOOL WINAPI WTSQuerySessionInformationW(HANDLE hServer, DWORD SessionId, WTS_INFO_CLASS WTSInfoClass,
                                        LPWSTR* ppBuffer, DWORD* pBytesReturned) {
  if (hServer != WTS_CURRENT_SERVER_HANDLE || ppBuffer == nullptr || pBytesReturned == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<Session> sessions;
  if (!ReadSessions(&sessions)) return FALSE;
  // Points into sessions, so everything returned must be copied out of it.
  const Session* found = nullptr;
  for (const Session& s : sessions)
    if (s.id == SessionId) {
      found = &s;
      break;
    }
  if (found == nullptr) {
    SetLastError(ERROR_FILE_NOT_FOUND);  // Windows' answer for a session id that does not exist
    return FALSE;
  }
  // This class answers with a binary DWORD, not text, so the caller has to reinterpret the buffer.
  if (WTSInfoClass == WTSSessionId) {
    auto* block = static_cast<DWORD*>(LocalAlloc(LMEM_ZEROINIT, sizeof(DWORD)));
    if (block == nullptr) return FALSE;
    *block = found->id;
    *ppBuffer = reinterpret_cast<LPWSTR>(block);
    *pBytesReturned = sizeof(DWORD);
    return TRUE;
  }
  std::u16string value;
  if (WTSInfoClass == WTSUserName)
    value = win32::detail::WideText(found->user);
  else if (WTSInfoClass == WTSWinStationName)
    value = win32::detail::WideText(found->station);
  else {
    // Reached only for an existing session; an unknown id fails first with ERROR_FILE_NOT_FOUND.
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  // The reported size is in bytes and includes the terminator: for "root" it is (4 + 1) * 2 = 10.
  const size_t bytes = (value.size() + 1) * sizeof(WCHAR);
  auto* block = static_cast<LPWSTR>(LocalAlloc(LMEM_ZEROINIT, bytes));
  if (block == nullptr) return FALSE;
  std::memcpy(block, value.c_str(), bytes);
  *ppBuffer = block;
  *pBytesReturned = static_cast<DWORD>(bytes);
  return TRUE;
}

void WINAPI WTSFreeMemory(PVOID pMemory) { LocalFree(pMemory); }
