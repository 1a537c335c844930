// How the stand-in turns Windows path text into files of this machine, and names on disk back.
//
// - '\' and '/' are both separators; the result uses '/'.
// - "\\?\X:\..." is used literally (no "." or ".." processing); "\\.\X:" is the drive itself.
// - A drive letter maps through the drive table: MVK_DRIVE_<LETTER> (e.g. MVK_DRIVE_D=/mnt/d)
//   names the directory that stands for the drive's root; C: is "/" unless MVK_DRIVE_C is set.
//   A letter without an entry fails with ERROR_PATH_NOT_FOUND.
// - A rooted path without a drive ("\x") is rooted at "/"; a relative path stays relative to the
//   current directory; "X:rel" is relative to the current directory when it lies on drive X.
// - "." and ".." are resolved lexically as Windows does, never above the drive's root.
// - UNC paths ("\\server\share", "\\?\UNC\...") fail with ERROR_BAD_NETPATH; other device paths
//   ("\\.\COM1", "\\.\pipe\x") with ERROR_FILE_NOT_FOUND.
// - File names are UTF-8 on disk. A byte of a name that is not valid UTF-8, and the byte '\'
//   (which Windows cannot hold in a name), reads as the lone surrogate U+DC00 + byte, and such a
//   surrogate maps back to that byte; any other lone surrogate fails with ERROR_INVALID_NAME.
#pragma once

#include <win32/base.h>

#include <string>
#include <string_view>

namespace win32 {

// The file of this machine that windowsPath names. False with the thread's last error set.
MVK_PLATFORM_API bool posix_path(std::u16string_view windowsPath, std::string& out);

// The Windows (UTF-16) form of a name or path read from disk; never fails.
MVK_PLATFORM_API std::u16string windows_name(std::string_view posixName);

}  // namespace win32
