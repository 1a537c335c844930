// A standard input/output stream straight over a file handle, without buffering of its own.
#pragma once

#include <mvk/export.h>
#include <mvk/filesystem/path.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <streambuf>

namespace mvk::filesystem {

class MVK_HOSTKIT_API FStream : public std::iostream {
 public:
  class FStreamBuf;

  // openmode: std::ios_base bits (in, out, ate, app, trunc, binary). A file this open
  // creates gets the access-control list of perms.
  FStream(const path& p, int openmode, std::filesystem::perms perms);
  FStream(FStream&& other) noexcept;
  FStream& operator=(FStream&& other) noexcept;
  ~FStream() override;

  // Flushes to the device and closes; a failing flush or close sets failbit.
  void close();
  bool is_open() const;
  uint64_t size() const;

 private:
  std::unique_ptr<FStreamBuf> buf_;
};

}  // namespace mvk::filesystem
