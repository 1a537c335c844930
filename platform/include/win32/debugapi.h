// Debugger presence: a tracer attached to the process (TracerPid in /proc/self/status).
#pragma once

#include <win32/base.h>

WINBASEAPI BOOL WINAPI IsDebuggerPresent(void);
