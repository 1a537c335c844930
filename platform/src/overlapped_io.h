// The stand-in's overlapped I/O: operations that cannot finish at once are carried on by one
// I/O thread of the process, which polls their descriptors.
#pragma once

#include <win32/handles.h>
#include <win32/ioapiset.h>

namespace win32::detail {

// A read of up to `size` bytes for the handle object `owner`. TRUE when started (the routine is
// queued to the calling thread when it completes, even at once); FALSE with the last error set
// when refused (ERROR_BROKEN_PIPE: no data and no writer left).
BOOL StartRead(const HandleObject* owner, int fd, void* buffer, DWORD size, LPOVERLAPPED overlapped,
               LPOVERLAPPED_COMPLETION_ROUTINE routine);

// A write of all `size` bytes. TRUE when it completed at once (*written set when given),
// FALSE with ERROR_IO_PENDING when the I/O thread carries it on, or with the failure's code.
// The overlapped event, when given, is cleared at the start and set at completion.
BOOL StartWrite(const HandleObject* owner, int fd, const void* buffer, DWORD size, LPOVERLAPPED overlapped, LPDWORD written);

// Completes the owner's running operations (only `overlapped`'s when given) with
// ERROR_OPERATION_ABORTED and returns how many there were. Once it returns, no operation of
// the owner touches its descriptor or buffers again.
unsigned CancelOperations(const HandleObject* owner, LPOVERLAPPED overlapped);

// Blocks until the operation of `overlapped` has completed.
void WaitForCompletion(LPOVERLAPPED overlapped);

}  // namespace win32::detail
