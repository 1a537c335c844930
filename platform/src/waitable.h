// Handle objects that WaitForSingleObject can wait for.
#pragma once

#include <win32/handles.h>

namespace win32::detail {

class Waitable : public HandleObject {
 public:
  // WAIT_OBJECT_0 or WAIT_TIMEOUT; INFINITE waits without limit.
  virtual DWORD Wait(DWORD milliseconds) = 0;
};

}  // namespace win32::detail
