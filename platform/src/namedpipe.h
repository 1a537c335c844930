// Pipe ends behind handles, and the hooks by which the file calls reach them.
#pragma once

#include <win32/handles.h>
#include <win32/minwinbase.h>

#include <memory>
#include <string>

#include "file_info.h"

namespace win32::detail {

class PipeEnd final : public HandleObject {
 public:
  PipeEnd(UniqueFd fd, bool canRead, bool canWrite, bool overlapped, bool inheritable, std::u16string name);
  // Cancels the end's running operations before its descriptor closes; a server end removes
  // its name.
  ~PipeEnd() override;

  int fd() const { return fd_.get(); }
  const bool canRead;
  const bool canWrite;
  const bool overlapped;
  const bool inheritable;

 private:
  UniqueFd fd_;
  const std::u16string name_;  // the name's table key; empty for a client end
};

// The pipe end of a handle, or null; sets no error.
std::shared_ptr<PipeEnd> FindPipeEnd(HANDLE handle) noexcept;

// True for "\\.\pipe\..." names, which CreateFileW hands to OpenPipeClient.
bool IsPipeName(LPCWSTR name) noexcept;
HANDLE OpenPipeClient(LPCWSTR name, DWORD desiredAccess, LPSECURITY_ATTRIBUTES attributes, DWORD disposition,
                      DWORD flagsAndAttributes);

// WriteFile on a pipe end.
BOOL WritePipe(PipeEnd& pipe, LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED overlapped);

}  // namespace win32::detail
