// An output file stream that gives the file it opens the permissions asked for.
#pragma once

#include <mvkfl/export.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>

namespace mvkfl::storage {

class MVKFL_API OFStream : public std::basic_ostream<char> {
 public:
  // mode holds std::ios_base::openmode bits. A file that does not open, or whose permissions
  // cannot be applied, leaves the stream failed and without a file.
  OFStream(const std::string& file, int mode, std::filesystem::perms perms);
  OFStream(const std::filesystem::path& file, int mode, std::filesystem::perms perms);
  ~OFStream() override;

  void open(const std::string& file, int mode, std::filesystem::perms perms);
  void open(const std::filesystem::path& file, int mode, std::filesystem::perms perms);
  void close();
  bool is_open() const;

  // Every write goes straight to the inner file buffer.
  class FileBuf : public std::basic_streambuf<char> {
   public:
    FileBuf() = default;
    ~FileBuf() override;
    bool Open(const std::filesystem::path& file, int mode, std::filesystem::perms perms);
    void Close();
    bool IsOpen() const;

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char_type* s, std::streamsize n) override;
    int sync() override;

   private:
    // Opened over a descriptor that followed no link; empty while no file is open.
    std::unique_ptr<std::basic_filebuf<char>> inner_;
  };

 private:
  std::unique_ptr<FileBuf> buffer_;
};

}  // namespace mvkfl::storage
