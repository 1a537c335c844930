#include <mvk/filesystem/fstream.h>

#include "filesystem/win32_file.h"

namespace mvk::filesystem {

// No put area and a one-byte get area: bulk transfers go straight to the file.
class FStream::FStreamBuf : public std::streambuf {
 public:
  void Open(const path& p, int openmode, std::filesystem::perms perms) { file_.Open(p, openmode, perms); }
  bool IsOpen() const noexcept { return file_.IsOpen(); }
  uint64_t Size() const noexcept { return file_.Size(); }

  // False when the data could not be flushed or the handle not closed.
  bool Close() noexcept {
    const bool flushed = sync() == 0;
    DropPending();
    return file_.Close() && flushed;
  }

  ~FStreamBuf() override {
    if (file_.IsOpen()) {
      file_.Flush();
      file_.Close();
    }
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::eof();
    if (!PrepareWrite()) return traits_type::eof();
    const char byte = traits_type::to_char_type(c);
    file_.Write(&byte, 1);
    return file_.fail() || file_.bad() ? traits_type::eof() : c;
  }

  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (file_.Read(&getByte_, 1) == 0 || file_.bad()) {
      setg(nullptr, nullptr, nullptr);
      return traits_type::eof();
    }
    setg(&getByte_, &getByte_, &getByte_ + 1);
    return traits_type::to_int_type(getByte_);
  }

  std::streamsize xsgetn(char* s, std::streamsize n) override {
    if (!file_.IsOpen() || n <= 0) return 0;
    std::streamsize delivered = 0;
    if (gptr() < egptr()) {  // a peeked byte is read first
      *s = *gptr();
      setg(nullptr, nullptr, nullptr);
      delivered = 1;
    }
    if (delivered < n) {
      const uint64_t got = file_.Read(s + delivered, static_cast<uint64_t>(n - delivered));
      if (!file_.bad()) delivered += static_cast<std::streamsize>(got);
    }
    return delivered;
  }

  // The bytes that reached the file, so a short write is seen as one.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (!file_.IsOpen() || n <= 0) return 0;
    if (!PrepareWrite()) return 0;
    return static_cast<std::streamsize>(file_.Write(s, static_cast<uint64_t>(n)));
  }

  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
    if (!file_.IsOpen()) return pos_type(off_type(-1));
    DWORD way;
    if (dir == std::ios_base::beg)
      way = FILE_BEGIN;
    else if (dir == std::ios_base::cur)
      way = FILE_CURRENT;
    else if (dir == std::ios_base::end)
      way = FILE_END;
    else
      return pos_type(off_type(-1));
    if (which & (std::ios_base::in | std::ios_base::out)) {
      // The handle stands one past a peeked byte, which counts as not yet read.
      if (way == FILE_CURRENT) off -= Pending();
      DropPending();
      file_.Seek(off, way);
    }
    if (file_.fail() || file_.bad()) return pos_type(off_type(-1));
    const int64_t at = file_.Tell();
    return at < 0 ? pos_type(off_type(-1)) : pos_type(at - Pending());
  }

  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    return seekoff(off_type(pos), std::ios_base::beg, which);
  }

  int sync() override { return file_.Flush() ? 0 : -1; }

 private:
  off_type Pending() const noexcept { return egptr() - gptr(); }
  void DropPending() noexcept { setg(nullptr, nullptr, nullptr); }

  // A write goes where the reader stands (before a peeked byte), or at the end in append mode.
  bool PrepareWrite() noexcept {
    if (file_.Appends()) {
      DropPending();
      return file_.Seek(0, FILE_END);
    }
    if (Pending() > 0) {
      const off_type back = -Pending();
      DropPending();
      return file_.Seek(back, FILE_CURRENT);
    }
    return true;
  }

  char getByte_ = 0;
  detail::Win32File file_;
};

FStream::FStream(const path& p, int openmode, std::filesystem::perms perms)
    : std::iostream(nullptr), buf_(std::make_unique<FStreamBuf>()) {
  buf_->Open(p, openmode, perms);
  init(buf_.get());
}

FStream::FStream(FStream&& other) noexcept : std::iostream(nullptr), buf_(std::move(other.buf_)) {
  other.rdbuf(nullptr);
  if (buf_) init(buf_.get());
}

FStream& FStream::operator=(FStream&& other) noexcept {
  if (this == &other) return *this;
  std::iostream::swap(other);
  buf_ = std::move(other.buf_);  // the old buffer flushes and closes as it goes
  other.rdbuf(nullptr);
  if (buf_)
    init(buf_.get());
  else
    rdbuf(nullptr);
  return *this;
}

FStream::~FStream() = default;

void FStream::close() {
  if (!buf_ || !buf_->IsOpen()) return;  // closing twice is harmless
  if (!buf_->Close()) setstate(std::ios_base::failbit);
}

bool FStream::is_open() const { return buf_ && buf_->IsOpen(); }

uint64_t FStream::size() const { return buf_ ? buf_->Size() : 0; }

}  // namespace mvk::filesystem
