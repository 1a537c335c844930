#include <mvkfl/crypto/cipher.h>
#include <mvkfl/crypto/digest.h>
#include <mvkfl/storage/encrypt_stream.h>
#include <mvkfl/storage/file_metadata.h>
#include <mvkfl/util/detail/file_open.h>
#include <mvkfl/util/detail/file_publish.h>
#include <mvkfl/util/exception.h>

#include <cerrno>
#include <fcntl.h>
#include <exception>
#include <ostream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "storage/cipher_access.h"

namespace mvkfl::storage {

namespace {

constexpr const char* kSource = "src/storage/encrypt_stream";
constexpr size_t kWriteBuffer = 64 * 1024;
// Read and written by the owner and its group, never by others; a replaced file keeps no more.
constexpr mode_t kFileMode = 0660;

}  // namespace

struct EncryptStream::State {
  std::string target;
  // Written under a name of its own beside the target, which it replaces only once it is whole
  // on the disk.
  std::unique_ptr<util::detail::Publication> file;
  std::unique_ptr<util::detail::DescriptorWriter> buffer;
  std::ostream out{nullptr};
  FileMetadata trailer;
  std::unique_ptr<crypto::Cipher> cipher;
  std::unique_ptr<crypto::Digest> digest;
  std::vector<unsigned char> output;
  uint64_t written = 0;
  bool failed = false;  // a write failed or threw: the file is never published
  int unwinding = std::uncaught_exceptions();  // exceptions in flight when the stream was made

  bool IsOpen() const { return file && *file; }

  void Write(const std::vector<unsigned char>& bytes) {
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    written += bytes.size();
  }

  void Discard() {
    if (file) file->Discard();
  }

  // Gives the file the target's name once all of it reached the disk.
  void Publish() {
    out.flush();
    if (!out.good() || !buffer->Flush() || !file->Commit()) {
      out.setstate(std::ios::badbit);
      Discard();
    }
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
  s.file = std::make_unique<util::detail::Publication>(file, util::detail::PublishOptions{kFileMode});
  if (*s.file) {
    s.buffer = std::make_unique<util::detail::DescriptorWriter>(s.file->Descriptor(), kWriteBuffer);
    s.out.rdbuf(s.buffer.get());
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

// A failed flush or rename does not throw; it sets badbit, so callers must test the stream
// afterwards. A second call does nothing because the file is no longer open.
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
