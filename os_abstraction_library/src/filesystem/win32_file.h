// A file handle with the open-mode rules of hostkit's file stream.
#pragma once

#include <mvk/filesystem/path.h>
#include <win32/windows.h>

#include "filesystem/handles.h"

#include <cstdint>
#include <filesystem>

namespace mvk::filesystem::detail {

class Win32File {
 public:
  // openmode: std::ios_base bits. Throws std::filesystem::filesystem_error.
  void Open(const path& p, int openmode, std::filesystem::perms perms);
  // False when the platform reported a failure while closing.
  bool Close() noexcept;
  // False when data could not be forced to the device.
  bool Flush() noexcept;
  bool IsOpen() const noexcept { return handle_.valid(); }

  // Bytes moved; fail and bad tell what happened.
  uint64_t Read(void* buffer, uint64_t n) noexcept;
  uint64_t Write(const void* buffer, uint64_t n) noexcept;
  // way: FILE_BEGIN, FILE_CURRENT or FILE_END.
  bool Seek(int64_t offset, DWORD way) noexcept;
  int64_t Tell() noexcept;
  uint64_t Size() const noexcept;

  bool CanRead() const noexcept;
  bool CanWrite() const noexcept;
  bool Appends() const noexcept;
  bool fail() const noexcept { return fail_; }
  bool bad() const noexcept { return bad_; }
  uint64_t lastCount() const noexcept { return lastCount_; }

 private:
  void SetFlags(bool fail, bool bad) noexcept {
    fail_ = fail;
    bad_ = bad;
  }

  UniqueHandle handle_;
  int openmode_ = 0;
  uint64_t lastCount_ = 0;
  bool fail_ = false;
  bool bad_ = false;
};

}  // namespace mvk::filesystem::detail
