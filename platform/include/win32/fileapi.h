// Files and directories: open, read, write, seek, attributes, enumeration, create and remove.
//
// Over POSIX: attributes are read without following the last link, as Windows does. A directory
// has FILE_ATTRIBUTE_DIRECTORY, a regular file FILE_ATTRIBUTE_ARCHIVE, a symbolic link
// FILE_ATTRIBUTE_REPARSE_POINT (tag IO_REPARSE_TAG_SYMLINK, plus the directory bit when it points
// at a directory), a Unix socket FILE_ATTRIBUTE_REPARSE_POINT with tag IO_REPARSE_TAG_AF_UNIX,
// and a device or FIFO FILE_ATTRIBUTE_DEVICE. CreateFileW that follows links into a socket fails
// with ERROR_CANT_ACCESS_FILE; with FILE_FLAG_OPEN_REPARSE_POINT it opens the link or socket
// itself. Share modes are accepted but not enforced.
#pragma once

#include <win32/base.h>
#include <win32/minwinbase.h>
#include <win32/winnt.h>

inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

inline constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
inline constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000;
inline constexpr DWORD FILE_FLAG_RANDOM_ACCESS = 0x10000000;
inline constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;
inline constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;
inline constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
inline constexpr DWORD FILE_FLAG_POSIX_SEMANTICS = 0x01000000;
inline constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;

inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;

inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
};
using LPBY_HANDLE_FILE_INFORMATION = BY_HANDLE_FILE_INFORMATION*;
static_assert(sizeof(BY_HANDLE_FILE_INFORMATION) == 52);

// lpSecurityAttributes' DACL (and owner) apply when the call creates the file; an existing file
// keeps its own. Overlapped I/O and FILE_FLAG_DELETE_ON_CLOSE are not offered (87).
// A "\\.\pipe\" name opens the client end of a named pipe (win32/namedpipeapi.h), which offers
// overlapped I/O.
WINBASEAPI HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                     LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                     DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
WINBASEAPI BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                                LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
// A write that stops early (disk full) fails and reports the bytes that were written.
// On a pipe end opened for overlapped I/O it needs lpOverlapped (win32/ioapiset.h).
WINBASEAPI BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                 LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
WINBASEAPI BOOL WINAPI SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove,
                                        PLARGE_INTEGER lpNewFilePointer, DWORD dwMoveMethod);
WINBASEAPI BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize);
// Needs write access, as on Windows (ERROR_ACCESS_DENIED otherwise).
WINBASEAPI BOOL WINAPI FlushFileBuffers(HANDLE hFile);
// Fails with ERROR_INVALID_FUNCTION on a device or FIFO.
WINBASEAPI BOOL WINAPI GetFileInformationByHandle(HANDLE hFile,
                                                  LPBY_HANDLE_FILE_INFORMATION lpFileInformation);

WINBASEAPI DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName);

// Wildcards ('*', '?') in the last component, matched without regard to ASCII case; without
// one, the named entry itself. "." and ".." come back as the directory lists them.
WINBASEAPI HANDLE WINAPI FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData);
WINBASEAPI BOOL WINAPI FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData);
WINBASEAPI BOOL WINAPI FindClose(HANDLE hFindFile);

WINBASEAPI BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
// Removes an empty directory, or a symbolic link to a directory (the link, not its target).
WINBASEAPI BOOL WINAPI RemoveDirectoryW(LPCWSTR lpPathName);
// Removes a file, socket or file link; a directory or a link to one fails with ERROR_ACCESS_DENIED.
WINBASEAPI BOOL WINAPI DeleteFileW(LPCWSTR lpFileName);

// The full path, resolved lexically against the current directory, with '/' as the separator
// (the build's preferred one); "\\?\" paths come back unchanged.
WINBASEAPI DWORD WINAPI GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer,
                                         LPWSTR* lpFilePart);
