#include <mvkfl/crypto/cipher.h>
#include <mvkfl/crypto/digest.h>
#include <mvkfl/storage/encrypt_stream.h>
#include <mvkfl/storage/file_metadata.h>
#include <mvkfl/util/exception.h>

#include <ext/stdio_filebuf.h>

#include <cerrno>
#include <fcntl.h>
#include <exception>
#include <ostream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "storage/cipher_access.h"
#include "util/temporary_name.h"

namespace mvkfl::storage {

namespace {

constexpr const char* kSource = "src/storage/encrypt_stream";
constexpr size_t kWriteBuffer = 64 * 1024;

// A name of its own beside the target, made with O_EXCL so that nothing else is written to.
int CreateBeside(const std::string& target, std::string& name) {
  if (!std::filesystem::path(target).has_filename()) return -1;
  util::detail::RemoveLeftTemporaries(target);
  for (int attempt = 0; attempt < 8; ++attempt) {
    try {
      name = util::detail::TemporaryNameBeside(target).string();
    } catch (const std::runtime_error&) {
      break;
    }
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      util::detail::HoldTemporary(fd);
      return fd;
    }
    if (errno != EEXIST) break;
  }
  name.clear();
  return -1;
}

// The new file keeps what the old one had been given: owner, mode and recorded access rules.
void TakeAttributesOf(const std::string& target, int fd) {
  const int old = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (old < 0) return;
  struct stat st {};
  if (::fstat(old, &st) == 0 && S_ISREG(st.st_mode)) {
    // Only a privileged writer can give another owner; the mode is given either way.
    // A member of the file's group who rewrites it keeps at least the group.
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
      if (::fchown(fd, st.st_uid, st.st_gid) != 0 && ::fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) errno = 0;
    }
    ::fchmod(fd, st.st_mode & 07777);
    std::vector<char> names(4096);
    const ssize_t length = ::flistxattr(old, names.data(), names.size());
    for (ssize_t at = 0; length > 0 && at < length;) {
      const char* name = names.data() + at;
      std::vector<char> value(65536);
      const ssize_t size = ::fgetxattr(old, name, value.data(), value.size());
      if (size >= 0) ::fsetxattr(fd, name, value.data(), static_cast<size_t>(size), 0);
      at += static_cast<ssize_t>(std::char_traits<char>::length(name)) + 1;
    }
  }
  ::close(old);
}

}  // namespace

struct EncryptStream::State {
  std::string target;
  std::string temporary;
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> file;
  std::ostream out{nullptr};
  FileMetadata trailer;
  std::unique_ptr<crypto::Cipher> cipher;
  std::unique_ptr<crypto::Digest> digest;
  std::vector<unsigned char> output;
  uint64_t written = 0;
  bool failed = false;  // a write failed or threw: the file is never published
  int unwinding = std::uncaught_exceptions();  // exceptions in flight when the stream was made

  bool IsOpen() const { return file && file->is_open(); }

  void Write(const std::vector<unsigned char>& bytes) {
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    written += bytes.size();
  }

  void Discard() {
    if (file) file->close();
    if (!temporary.empty()) ::unlink(temporary.c_str());
    temporary.clear();
  }

  // Closes the file and, when all of it reached the disk's cache, gives it the target's name.
  void Publish() {
    out.flush();
    const bool sound = out.good();
    if (file->close() == nullptr || !sound) {
      out.setstate(std::ios::badbit);
      Discard();
      return;
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
      out.setstate(std::ios::badbit);
      Discard();
      return;
    }
    temporary.clear();
  }

  void Finish() {
    if (!IsOpen()) return;
    if (failed) {
      out.setstate(std::ios::badbit);
      Discard();
      return;
    }
    if (trailer.plaintextLength != 0) {
      output.clear();
      detail::CipherAccess::Finalize(*cipher, output);
      trailer.dataLength += output.size();
      digest->Update(output);
      Write(output);
      const std::vector<unsigned char> sum = digest->Finalize();
      trailer.digestOffset = written;
      trailer.digestLength = static_cast<uint16_t>(sum.size());
      Write(sum);
      out.write(reinterpret_cast<const char*>(kFileMarker.data()), kFileMarker.size());
      const auto bytes = trailer.Serialize();
      out.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    Publish();
  }
};

EncryptStream::EncryptStream(const std::filesystem::path& file) : EncryptStream(file.string()) {}

EncryptStream::EncryptStream(const std::string& file) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.target = file;
  const int fd = CreateBeside(file, s.temporary);
  if (fd >= 0) {
    TakeAttributesOf(file, fd);
    s.file = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::out | std::ios::binary, kWriteBuffer);
    s.out.rdbuf(s.file.get());
  } else {
    s.out.setstate(std::ios::badbit);
  }
  s.trailer.digestType = static_cast<uint8_t>(DigestType::MD5);
  s.trailer.cipherType = static_cast<uint8_t>(CipherType::AesGcm);
  try {
    s.cipher = std::make_unique<crypto::Cipher>(crypto::Cipher::Operation::Encrypt);
    s.digest = std::make_unique<crypto::Digest>(crypto::Digest::Algorithm::MD5);
  } catch (...) {
    s.Discard();
    throw;
  }
  if (!s.IsOpen()) throw util::Exception("EncryptStream cannot write file: '" + file + "'", kSource, 25);
}

EncryptStream::~EncryptStream() {
  // Destroyed by an exception thrown while it was written: what it holds may be a part.
  if (std::uncaught_exceptions() > state_->unwinding) {
    state_->Discard();
    return;
  }
  try {
    close();
  } catch (...) {
    // Finishing failed: the target keeps its old content.
    state_->Discard();
  }
}

EncryptStream& EncryptStream::write(const char* data, int64_t n) {
  if (data == nullptr) throw util::Exception("Stream encryption write called with null pointer.", kSource, 69);
  State& s = *state_;
  if (n < 0 || !s.IsOpen()) {
    if (s.IsOpen()) s.failed = true;
    s.out.setstate(std::ios::badbit);
    return *this;
  }
  if (n == 0) return *this;
  try {
    s.output.clear();
    detail::CipherAccess::Update(*s.cipher, reinterpret_cast<const unsigned char*>(data), static_cast<size_t>(n),
                                 s.output);
    s.trailer.plaintextLength += static_cast<uint64_t>(n);
    if (!s.output.empty()) {
      s.trailer.dataLength += s.output.size();
      s.digest->Update(s.output);
      s.Write(s.output);
    }
  } catch (...) {
    s.failed = true;
    s.out.setstate(std::ios::badbit);
    throw;
  }
  if (!s.out.good()) s.failed = true;
  return *this;
}

void EncryptStream::close() {
  try {
    state_->Finish();
  } catch (...) {
    state_->Discard();
    throw;
  }
}

bool EncryptStream::is_open() const { return state_->IsOpen(); }

EncryptStream::operator bool() const { return !state_->out.fail(); }

}  // namespace mvkfl::storage
