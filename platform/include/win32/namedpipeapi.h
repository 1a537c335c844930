// Named pipes over Unix socket pairs.
//
// Pipe names ("\\.\pipe\<name>", "pipe" in any case, the rest compared without regard to ASCII
// case) live in a table of this process only: no file stands for them, so no other process or
// user can open, squat or read one. Each name has one instance; while it exists a second
// CreateNamedPipeW of the name fails with ERROR_PIPE_BUSY. CreateFileW with the name opens the
// client end (OPEN_EXISTING only; ERROR_FILE_NOT_FOUND for an unknown name, ERROR_PIPE_BUSY
// once the client end is taken). Closing the server end removes the name. Both ends are
// sockets, so a child process gets them as ordinary descriptors.
#pragma once

#include <win32/base.h>
#include <win32/minwinbase.h>

inline constexpr DWORD PIPE_ACCESS_INBOUND = 0x00000001;
inline constexpr DWORD PIPE_ACCESS_OUTBOUND = 0x00000002;
inline constexpr DWORD PIPE_ACCESS_DUPLEX = 0x00000003;
inline constexpr DWORD FILE_FLAG_FIRST_PIPE_INSTANCE = 0x00080000;

inline constexpr DWORD PIPE_TYPE_BYTE = 0x00000000;
inline constexpr DWORD PIPE_TYPE_MESSAGE = 0x00000004;
inline constexpr DWORD PIPE_READMODE_BYTE = 0x00000000;
inline constexpr DWORD PIPE_READMODE_MESSAGE = 0x00000002;
inline constexpr DWORD PIPE_WAIT = 0x00000000;
inline constexpr DWORD PIPE_NOWAIT = 0x00000001;
inline constexpr DWORD PIPE_REJECT_REMOTE_CLIENTS = 0x00000008;
inline constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;

// Byte pipes in blocking mode only (message and no-wait modes fail with ERROR_INVALID_PARAMETER);
// buffer sizes and the default time-out are accepted and not used. bInheritHandle of the
// attributes makes the server end inheritable.
WINBASEAPI HANDLE WINAPI CreateNamedPipeW(LPCWSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                                          DWORD nOutBufferSize, DWORD nInBufferSize, DWORD nDefaultTimeOut,
                                          LPSECURITY_ATTRIBUTES lpSecurityAttributes);
