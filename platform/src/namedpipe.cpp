// Named pipes over Unix socket pairs, with names in a table of this process.
#include <win32/errors.h>
#include <win32/fileapi.h>
#include <win32/namedpipeapi.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <sys/socket.h>

#include "namedpipe.h"
#include "overlapped_io.h"

namespace {

// Must stay in lower case, because IsPipeName compares it with text that Key has folded.
constexpr std::u16string_view kPrefix = u"\\\\.\\pipe\\";
// GENERIC_ALL is in both masks, so a client asking for it wants both directions and is refused on
// a one-way pipe.
constexpr DWORD kReadRights = GENERIC_READ | GENERIC_ALL | FILE_READ_DATA;
constexpr DWORD kWriteRights = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA;

// A name whose client end has not been opened yet.
struct Slot {
  win32::detail::UniqueFd client;
  DWORD access;  // PIPE_ACCESS_* of the server end
  // Stays true once a client has opened the name. The slot remains as a marker that the name is in
  // use, until the server end is destroyed and erases it.
  bool taken = false;
};

// The mutex guards the map and the slots in it; the map's keys are names folded by Key.
struct Names {
  std::mutex mutex;
  std::map<std::u16string, Slot> slots;
};

Names& Table() {
  static Names* names = new Names;  // outlives pipe ends closed during exit
  return *names;
}

// Names compare without regard to ASCII case, as Windows compares them.
std::u16string Key(std::u16string_view name) {
  std::u16string key(name);
  for (auto& c : key)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return key;
}

HANDLE Fail(DWORD code) {
  SetLastError(code);
  return INVALID_HANDLE_VALUE;
}

bool Inherit(LPSECURITY_ATTRIBUTES attributes) { return attributes != nullptr && attributes->bInheritHandle; }

}  // namespace

namespace win32::detail {

PipeEnd::PipeEnd(UniqueFd fd, bool canRead, bool canWrite, bool overlapped, bool inheritable, std::u16string name)
    : canRead(canRead), canWrite(canWrite), overlapped(overlapped), inheritable(inheritable), fd_(std::move(fd)),
      name_(std::move(name)) {}

PipeEnd::~PipeEnd() {
  // Pending operations hold a raw pointer to this end and its descriptor number, so they must
  // leave the queue while both are still valid. The null matches all operations of this end.
  CancelOperations(this, nullptr);
  if (!name_.empty()) {
    Names& names = Table();
    std::lock_guard lock(names.mutex);
    names.slots.erase(name_);
  }
}

std::shared_ptr<PipeEnd> FindPipeEnd(HANDLE handle) noexcept { return find_handle_as<PipeEnd>(handle); }

bool IsPipeName(LPCWSTR name) noexcept {
  if (name == nullptr) return false;
  const std::u16string_view text(name);
  // The bare prefix is not a pipe name; at least one character has to follow it.
  return text.size() > kPrefix.size() && Key(text.substr(0, kPrefix.size())) == kPrefix;
}

HANDLE OpenPipeClient(LPCWSTR name, DWORD desiredAccess, LPSECURITY_ATTRIBUTES attributes, DWORD disposition,
                      DWORD flagsAndAttributes) {
  if (disposition != OPEN_EXISTING) return Fail(ERROR_INVALID_PARAMETER);
  const bool read = (desiredAccess & kReadRights) != 0;
  const bool write = (desiredAccess & kWriteRights) != 0;
  UniqueFd fd;
  {
    Names& names = Table();
    std::lock_guard lock(names.mutex);
    auto it = names.slots.find(Key(name));
    if (it == names.slots.end()) return Fail(ERROR_FILE_NOT_FOUND);
    Slot& slot = it->second;
    if (slot.taken) return Fail(ERROR_PIPE_BUSY);
    // The client writes what an inbound server reads, and reads what an outbound one writes.
    if ((read && !(slot.access & PIPE_ACCESS_OUTBOUND)) || (write && !(slot.access & PIPE_ACCESS_INBOUND)))
      return Fail(ERROR_ACCESS_DENIED);
    // The descriptor moves out under the same lock that checked taken, so two clients opening at
    // once cannot both get it.
    fd = std::move(slot.client);
    slot.taken = true;
  }
  // The empty name keeps this end's destructor from erasing the slot, which belongs to the server
  // end.
  HANDLE h = insert_handle(std::make_shared<PipeEnd>(std::move(fd), read, write,
                                                     (flagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0,
                                                     Inherit(attributes), std::u16string()));
  SetLastError(ERROR_SUCCESS);
  return h;
}

BOOL WritePipe(PipeEnd& pipe, LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
  if (written != nullptr) *written = 0;
  if (buffer == nullptr && size > 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!pipe.canWrite) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (pipe.overlapped) {
    if (overlapped == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    return StartWrite(&pipe, pipe.fd(), buffer, size, overlapped, written);
  }
  // A handle without FILE_FLAG_OVERLAPPED blocks until the write has completed.
  OVERLAPPED own{};
  // The operation points at an OVERLAPPED on this stack frame, so the function may not return
  // while it is pending. TRUE means it finished at once; an error other than ERROR_IO_PENDING
  // means nothing was left in the queue.
  if (StartWrite(&pipe, pipe.fd(), buffer, size, &own, written)) return TRUE;
  if (GetLastError() != ERROR_IO_PENDING) return FALSE;
  WaitForCompletion(&own);
  if (written != nullptr) *written = static_cast<DWORD>(own.InternalHigh);
  if (own.Internal != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(own.Internal));
    return FALSE;
  }
  return TRUE;
}

}  // namespace win32::detail

HANDLE WINAPI CreateNamedPipeW(LPCWSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances, DWORD, DWORD,
                               DWORD, LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
  constexpr DWORD kOpenFlags = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE |
                               FILE_FLAG_WRITE_THROUGH;
  if (!win32::detail::IsPipeName(lpName)) return Fail(ERROR_INVALID_NAME);
  const DWORD access = dwOpenMode & PIPE_ACCESS_DUPLEX;
  // The mode may hold nothing but PIPE_REJECT_REMOTE_CLIENTS, so message mode and non-blocking
  // mode are refused and the pipe is a plain byte stream.
  if (access == 0 || (dwOpenMode & ~kOpenFlags) != 0 || (dwPipeMode & ~PIPE_REJECT_REMOTE_CLIENTS) != 0 ||
      nMaxInstances == 0 || nMaxInstances > PIPE_UNLIMITED_INSTANCES)
    return Fail(ERROR_INVALID_PARAMETER);

  Names& names = Table();
  // Held from the check of the name to its insertion, so two creators cannot both find the name
  // free.
  std::unique_lock lock(names.mutex);
  std::u16string key = Key(lpName);
  // A name has one server end at a time, whatever nMaxInstances allows, and it counts as used even
  // after its client has connected.
  if (names.slots.count(key) != 0)
    return Fail((dwOpenMode & FILE_FLAG_FIRST_PIPE_INSTANCE) ? ERROR_ACCESS_DENIED : ERROR_PIPE_BUSY);
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    return win32::set_last_error_from_errno(errno), INVALID_HANDLE_VALUE;
  win32::detail::UniqueFd server(ends[0]), client(ends[1]);
  // One-way pipes are one-way sockets.
  if (access == PIPE_ACCESS_INBOUND) {
    ::shutdown(server.get(), SHUT_WR);
    ::shutdown(client.get(), SHUT_RD);
  } else if (access == PIPE_ACCESS_OUTBOUND) {
    ::shutdown(server.get(), SHUT_RD);
    ::shutdown(client.get(), SHUT_WR);
  }
  names.slots.emplace(key, Slot{std::move(client), access});
  // Released before the end is built, because the destructor of a PipeEnd takes this mutex and
  // would deadlock if it ran while the lock was held.
  lock.unlock();
  // The map got a copy of the key; the server end takes the original, with which its destructor
  // finds the slot again.
  HANDLE h = win32::insert_handle(std::make_shared<win32::detail::PipeEnd>(
      std::move(server), (access & PIPE_ACCESS_INBOUND) != 0, (access & PIPE_ACCESS_OUTBOUND) != 0,
      (dwOpenMode & FILE_FLAG_OVERLAPPED) != 0, Inherit(lpSecurityAttributes), std::move(key)));
  SetLastError(ERROR_SUCCESS);
  return h;
}
