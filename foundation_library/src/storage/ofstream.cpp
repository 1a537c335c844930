/*
 * An output stream over a file that also sets the file's permissions when opening it. The stream's
 * own buffer object passes characters, blocks and syncs on to an inner file buffer, and failures
 * to open show as failbit.
 */
#include <mvkfl/filesystem/filesystem.h>
#include <mvkfl/storage/ofstream.h>

namespace mvkfl::storage {

OFStream::FileBuf::~FileBuf() { inner_.close(); }

// Succeeds only if both the open and the permission change do; otherwise the inner buffer is
// closed. Opening while a file is already open therefore fails and closes that file.
bool OFStream::FileBuf::Open(const std::filesystem::path& file, int mode, std::filesystem::perms perms) {
  bool opened = false;
  if (!inner_.is_open()) opened = inner_.open(file, static_cast<std::ios_base::openmode>(mode)) != nullptr;
  const bool permitted = mvkfl::filesystem::Permissions(file, perms, mvkfl::filesystem::ExtendedPermissions::None).HasValue();
  if (!opened || !permitted) {
    inner_.close();
    return false;
  }
  return true;
}

void OFStream::FileBuf::Close() { inner_.close(); }

bool OFStream::FileBuf::IsOpen() const { return inner_.is_open(); }

OFStream::FileBuf::int_type OFStream::FileBuf::overflow(int_type c) {
  // Being called with eof means there is no character to store, and not_eof reports that as
  // success.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  return inner_.sputc(traits_type::to_char_type(c));
}

std::streamsize OFStream::FileBuf::xsputn(const char_type* s, std::streamsize n) { return inner_.sputn(s, n); }

int OFStream::FileBuf::sync() { return inner_.pubsync(); }

OFStream::OFStream(const std::string& file, int mode, std::filesystem::perms perms)
    : OFStream(std::filesystem::path(file), mode, perms) {}

OFStream::OFStream(const std::filesystem::path& file, int mode, std::filesystem::perms perms)
    : std::basic_ostream<char>(nullptr), buffer_(std::make_unique<FileBuf>()) {
  // The base class is built before buffer_ exists, so it starts with a null buffer and badbit set;
  // rdbuf attaches the real one and clears the state.
  rdbuf(buffer_.get());
  if (!buffer_->Open(file, mode, perms)) setstate(std::ios_base::failbit);
}

OFStream::~OFStream() = default;

void OFStream::open(const std::string& file, int mode, std::filesystem::perms perms) {
  open(std::filesystem::path(file), mode, perms);
}

void OFStream::open(const std::filesystem::path& file, int mode, std::filesystem::perms perms) {
  // Clears errors left from earlier use, so the state afterwards reflects this open.
  clear();
  if (!buffer_->Open(file, mode, perms)) setstate(std::ios_base::failbit);
}

void OFStream::close() { buffer_->Close(); }

bool OFStream::is_open() const { return buffer_->IsOpen(); }

}  // namespace mvkfl::storage
