// Overlapped reads and writes, carried on by one I/O thread when they cannot finish at once.
#include <win32/errors.h>
#include <win32/ioapiset.h>
#include <win32/synchapi.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <poll.h>
#include <system_error>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "apc_queue.h"
#include "namedpipe.h"
#include "overlapped_io.h"

namespace {

// One read or write, from its start until Finish has published the result. The buffer and the
// OVERLAPPED stay the caller's and must remain valid until then.
struct Operation {
  // Serves as an identity to match in Cancel and does not keep the object alive; PipeEnd's
  // destructor cancels its operations for that reason.
  const win32::HandleObject* owner;
  int fd;
  bool write;
  char* buffer;
  DWORD size;
  DWORD done;
  LPOVERLAPPED overlapped;
  LPOVERLAPPED_COMPLETION_ROUTINE routine;
  std::shared_ptr<win32::detail::ApcQueue> queue;
};

// Blocked means try again later with the operation as it now stands. Done covers failure too,
// which the code from Step tells apart.
enum class Progress { Blocked, Done };

// Release here pairs with acquire in Load: a thread that sees Internal leave STATUS_PENDING also
// sees the InternalHigh stored before it.
void Store(ULONG_PTR& field, ULONG_PTR value) {
  std::atomic_ref<ULONG_PTR>(field).store(value, std::memory_order_release);
}

ULONG_PTR Load(ULONG_PTR& field) { return std::atomic_ref<ULONG_PTR>(field).load(std::memory_order_acquire); }

// One non-blocking step. MSG_DONTWAIT rather than O_NONBLOCK: the descriptor's open file is
// shared with child processes, which expect blocking I/O on it.
Progress Step(Operation& op, DWORD& code) {
  code = ERROR_SUCCESS;
  if (!op.write) {
    for (;;) {
      // A read is complete with whatever the first successful call delivers, even if that is less
      // than the buffer holds.
      const ssize_t n = ::recv(op.fd, op.buffer, op.size, MSG_DONTWAIT);
      if (n > 0) {
        op.done = static_cast<DWORD>(n);
        return Progress::Done;
      }
      if (n == 0) {
        code = ERROR_BROKEN_PIPE;
        return Progress::Done;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Progress::Blocked;
      code = errno == ECONNRESET ? ERROR_BROKEN_PIPE : win32::errno_to_win32(errno);
      return Progress::Done;
    }
  }
  // A write is complete only when every byte is sent, and done survives a Blocked result. If 4096
  // of 10000 bytes went out, the next step sends 5904 from offset 4096. A write of size 0 succeeds
  // without a call.
  while (op.done < op.size) {
    // Without MSG_NOSIGNAL, a write after the reader has gone would raise SIGPIPE, which ends the
    // process by default, instead of returning EPIPE.
    const ssize_t n = ::send(op.fd, op.buffer + op.done, op.size - op.done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      op.done += static_cast<DWORD>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Progress::Blocked;
    // The reading end has gone: Windows reports a pipe that is being closed.
    code = errno == EPIPE || errno == ECONNRESET ? ERROR_NO_DATA : win32::errno_to_win32(errno);
    return Progress::Done;
  }
  return Progress::Done;
}

class IoService {
 public:
  static IoService& Instance() {
    static IoService* service = new IoService;  // its thread runs until the process ends
    return *service;
  }

  // The lock covers the attempt and the queueing, so no other operation gets in between. TRUE
  // means the read completed or was queued; in both cases the routine delivers the result. A read
  // that fails at once returns FALSE and its routine is not run.
  BOOL Read(Operation op) {
    std::unique_lock lock(mutex_);
    Store(op.overlapped->InternalHigh, 0);
    Store(op.overlapped->Internal, STATUS_PENDING);
    if (!Busy(op.fd, false)) {
      DWORD code;
      if (Step(op, code) == Progress::Done) {
        if (code != ERROR_SUCCESS) {
          Store(op.overlapped->Internal, code);
          SetLastError(code);
          return FALSE;
        }
        Finish(op, code);
        SetLastError(ERROR_SUCCESS);
        return TRUE;
      }
    }
    if (!Queue(std::move(op))) return FALSE;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }

  BOOL Write(Operation op, LPDWORD written) {
    std::unique_lock lock(mutex_);
    Store(op.overlapped->InternalHigh, 0);
    Store(op.overlapped->Internal, STATUS_PENDING);
    // Cleared before the attempt, as an event left set by an earlier write would release a waiter
    // too soon.
    if (op.overlapped->hEvent != nullptr) ResetEvent(op.overlapped->hEvent);
    if (!Busy(op.fd, true)) {
      DWORD code;
      if (Step(op, code) == Progress::Done) {
        Finish(op, code);
        if (written != nullptr) *written = op.done;
        SetLastError(code);
        return code == ERROR_SUCCESS;
      }
    }
    // A queued write returns FALSE with ERROR_IO_PENDING; when queueing fails, the error that
    // Queue has set stays.
    if (Queue(std::move(op))) SetLastError(ERROR_IO_PENDING);
    return FALSE;
  }

  unsigned Cancel(const win32::HandleObject* owner, LPOVERLAPPED overlapped) {
    std::unique_lock lock(mutex_);
    unsigned count = 0;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->owner == owner && (overlapped == nullptr || it->overlapped == overlapped)) {
        // On Windows data already in the pipe completes a read at once, before any cancel; the
        // I/O thread may not have got to it yet.
        DWORD code;
        // An aborted write may have sent part of its data, and Finish still reports that count.
        // Operations that complete in this last step are counted in the result as well.
        if (Step(*it, code) == Progress::Blocked) code = ERROR_OPERATION_ABORTED;
        Finish(*it, code);
        it = pending_.erase(it);
        ++count;
      } else {
        ++it;
      }
    }
    return count;
  }

  void WaitFor(LPOVERLAPPED overlapped) {
    std::unique_lock lock(mutex_);
    // All waiters share one condition variable, so each wakes at any completion and checks its own
    // OVERLAPPED again.
    completed_.wait(lock, [&] { return Load(overlapped->Internal) != STATUS_PENDING; });
  }

 private:
  IoService() = default;

  // An earlier operation of the same direction on the descriptor goes first.
  bool Busy(int fd, bool write) const {
    // Letting a newer operation run at once would put its bytes ahead of those of an older one
    // still waiting.
    for (const auto& op : pending_)
      if (op.fd == fd && op.write == write) return true;
    return false;
  }

  // False with the last error set when the I/O thread cannot be started.
  bool Queue(Operation op) {
    if (!started_) {
      // Non-blocking, because Run reads it after each successful poll, also when a pipe and not
      // this descriptor woke it. If the thread fails to start, the descriptor is kept for the next
      // attempt.
      if (wake_ < 0) wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wake_ < 0) return win32::set_last_error_from_errno(errno), false;
      try {
        std::thread([this] { Run(); }).detach();
      } catch (const std::system_error&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
      }
      started_ = true;
    }
    pending_.push_back(std::move(op));
    const uint64_t one = 1;
    // The thread may be asleep in poll with a descriptor set that lacks this operation; the write
    // wakes it to build a new one.
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    return true;
  }

  // Under the lock: publishes the result, sets a write's event and queues the routine.
  void Finish(Operation& op, DWORD code) {
    // The count has to be stored before the status, since readers take a status other than
    // STATUS_PENDING as the sign that the count is final.
    Store(op.overlapped->InternalHigh, op.done);
    Store(op.overlapped->Internal, code);
    if (op.write && op.overlapped->hEvent != nullptr) {
      const DWORD saved = GetLastError();
      SetEvent(op.overlapped->hEvent);
      SetLastError(saved);
    }
    if (op.routine != nullptr && op.queue) {
      // The values are copied into the closure because the operation is usually gone by the time
      // the queue runs it.
      op.queue->Post([routine = op.routine, code, done = op.done, overlapped = op.overlapped] {
        routine(code, done, overlapped);
      });
    }
    completed_.notify_all();
  }

  // Each round builds the poll set under the lock, sleeps without it so that starts and cancels
  // can go on, then takes it again to step the ready operations.
  void Run() {
    std::vector<pollfd> fds;
    for (;;) {
      fds.assign(1, pollfd{wake_, POLLIN, 0});
      {
        std::lock_guard lock(mutex_);
        for (const auto& op : pending_) {
          const short events = op.write ? POLLOUT : POLLIN;
          bool merged = false;
          // A descriptor gets one entry for both directions: a read and a write pending on
          // descriptor 7 become one entry with POLLIN | POLLOUT.
          for (size_t i = 1; i < fds.size(); ++i)
            if (fds[i].fd == op.fd) fds[i].events |= events, merged = true;
          if (!merged) fds.push_back(pollfd{op.fd, events, 0});
        }
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      uint64_t count;
      // Resets the counter to zero, so that several wake-ups collapse into one and the next poll
      // can sleep.
      [[maybe_unused]] ssize_t n = ::read(wake_, &count, sizeof count);

      std::lock_guard lock(mutex_);
      // Keeps the order within a direction: once the first of two writes on a descriptor is passed
      // over, the second is skipped in this round too, even if room has appeared meanwhile.
      std::vector<std::pair<int, bool>> blocked;
      for (auto it = pending_.begin(); it != pending_.end();) {
        bool ready = false;
        // The list may have changed during poll. An operation on a descriptor outside the set
        // waits for the next round, and one taken for ready too early merely gets Blocked from
        // Step.
        for (size_t i = 1; i < fds.size(); ++i)
          if (fds[i].fd == it->fd && fds[i].revents != 0) ready = true;
        const std::pair<int, bool> key{it->fd, it->write};
        bool skip = !ready;
        for (const auto& b : blocked) skip = skip || b == key;
        DWORD code;
        if (skip || Step(*it, code) == Progress::Blocked) {
          blocked.push_back(key);
          ++it;
          continue;
        }
        Finish(*it, code);
        it = pending_.erase(it);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable completed_;
  std::list<Operation> pending_;
  bool started_ = false;
  int wake_ = -1;
};

}  // namespace

namespace win32::detail {

BOOL StartRead(const win32::HandleObject* owner, int fd, void* buffer, DWORD size, LPOVERLAPPED overlapped,
               LPOVERLAPPED_COMPLETION_ROUTINE routine) {
  // CurrentApcQueue is called here, on the thread that starts the read, because the completion
  // routine is posted to that queue.
  return IoService::Instance().Read(
      Operation{owner, fd, false, static_cast<char*>(buffer), size, 0, overlapped, routine, CurrentApcQueue()});
}

BOOL StartWrite(const win32::HandleObject* owner, int fd, const void* buffer, DWORD size, LPOVERLAPPED overlapped, LPDWORD written) {
  return IoService::Instance().Write(Operation{owner, fd, true, static_cast<char*>(const_cast<void*>(buffer)), size,
                                               0, overlapped, nullptr, nullptr},
                                     written);
}

unsigned CancelOperations(const win32::HandleObject* owner, LPOVERLAPPED overlapped) {
  return IoService::Instance().Cancel(owner, overlapped);
}

void WaitForCompletion(LPOVERLAPPED overlapped) { IoService::Instance().WaitFor(overlapped); }

}  // namespace win32::detail

BOOL WINAPI ReadFileEx(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPOVERLAPPED lpOverlapped,
                       LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
  auto pipe = win32::detail::FindPipeEnd(hFile);
  if (!pipe) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!pipe->overlapped || lpOverlapped == nullptr || lpCompletionRoutine == nullptr ||
      (lpBuffer == nullptr && nNumberOfBytesToRead > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!pipe->canRead) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // The operation is not given a share in the pipe. The owner is passed as the HandleObject
  // pointer, the same type that CancelIoEx compares with.
  return win32::detail::StartRead(static_cast<const win32::HandleObject*>(pipe.get()), pipe->fd(), lpBuffer, nNumberOfBytesToRead, lpOverlapped,
                                  lpCompletionRoutine);
}

// The handle is only checked for validity; the result comes from the OVERLAPPED alone. The byte
// count is stored before the status is judged, so a failed or cancelled operation still reports
// what it transferred.
BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                BOOL bWait) {
  if (!win32::find_handle(hFile)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (lpOverlapped == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (Load(lpOverlapped->Internal) == STATUS_PENDING) {
    if (!bWait) {
      SetLastError(ERROR_IO_INCOMPLETE);
      return FALSE;
    }
    win32::detail::WaitForCompletion(lpOverlapped);
  }
  const auto code = static_cast<DWORD>(Load(lpOverlapped->Internal));
  if (lpNumberOfBytesTransferred != nullptr)
    *lpNumberOfBytesTransferred = static_cast<DWORD>(Load(lpOverlapped->InternalHigh));
  if (code != ERROR_SUCCESS) {
    SetLastError(code);
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
  auto object = win32::find_handle(hFile);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // A null OVERLAPPED cancels everything pending on the handle. Zero matches become
  // ERROR_NOT_FOUND, which is also the answer when the operation has already completed.
  if (win32::detail::CancelOperations(object.get(), lpOverlapped) == 0) {
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
  }
  return TRUE;
}
