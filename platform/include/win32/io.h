// The C runtime's bridge from a file handle to a descriptor.
#pragma once

#include <win32/base.h>

#include <cstdint>

// A descriptor for the handle's file, which then owns it: the handle is closed here and closing
// the descriptor closes the file. -1 (errno EBADF) for a handle that is not a file. flags are the
// CRT's _O_* bits and are not needed here.
MVK_PLATFORM_API int _open_osfhandle(intptr_t osfhandle, int flags);
