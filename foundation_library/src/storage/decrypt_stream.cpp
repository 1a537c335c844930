#include <mvkfl/crypto/cipher.h>
#include <mvkfl/crypto/digest.h>
#include <mvkfl/storage/decrypt_stream.h>
#include <mvkfl/storage/file_metadata.h>
#include <mvkfl/util/exception.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "storage/cipher_access.h"

namespace mvkfl::storage {

namespace {

constexpr const char* kSource = "src/storage/decrypt_stream";
constexpr std::streamsize kChunk = 4096;
constexpr uint64_t kWindow = 279;
constexpr uint64_t kCipherOverhead = 28;  // nonce and tag around the ciphertext

// Data flows from kSeek to kReadChunk to kFinalize to kDone; kDrain comes in between whenever
// output is left over.
enum ReadState : int { kSeek = 0, kReadChunk = 1, kDrain = 2, kFinalize = 3, kDone = 4 };

std::string Hex(uint64_t value) {
  std::ostringstream text;
  text << std::hex << value;
  return text.str();
}

// The trailer after the first marker in the file's last 279 bytes, over the defaults; the defaults
// alone (a plain file) when there is no marker.
FileMetadata ReadFileMetadata(std::ifstream& in) {
  FileMetadata trailer;
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  if (end <= 0) return trailer;
  const auto size = static_cast<uint64_t>(end);
  // A file of 1000 bytes is searched from offset 721; one of 100 bytes is searched whole, from 0.
  const uint64_t window = std::min(size, kWindow);
  std::vector<unsigned char> tail(window);
  in.seekg(static_cast<std::streamoff>(size - window));
  in.read(reinterpret_cast<char*>(tail.data()), static_cast<std::streamsize>(window));
  tail.resize(static_cast<size_t>(in.gcount()));
  // A short read sets the eof and fail bits, and later seeks and reads would fail until they are
  // cleared.
  in.clear();
  if (tail.size() < kFileMarker.size()) return trailer;
  const auto found = std::search(tail.begin(), tail.end(), kFileMarker.begin(), kFileMarker.end());
  if (found == tail.end()) return trailer;
  const auto after = static_cast<uint64_t>(found - tail.begin()) + kFileMarker.size();
  // Starting from the serialized defaults means that a trailer cut short by the end of the file
  // keeps default values in its missing bytes.
  std::array<unsigned char, FileMetadata::kSize> bytes = trailer.Serialize();
  const size_t available = std::min<size_t>(bytes.size(), tail.size() - after);
  std::copy_n(tail.begin() + static_cast<std::ptrdiff_t>(after), available, bytes.begin());
  trailer = FileMetadata::Parse(bytes);
  if (trailer.magic != FileMetadata::kMagic)
    throw util::Exception("Decrypt stream signature mismatch - potential corruption: expected " +
                              Hex(FileMetadata::kMagic) + " != " + Hex(trailer.magic),
                          kSource, 90);
  return trailer;
}

crypto::Digest::Algorithm DigestAlgorithm(DigestType type) {
  switch (type) {
    case DigestType::SHA1: return crypto::Digest::Algorithm::SHA1;
    case DigestType::SHA256: return crypto::Digest::Algorithm::SHA256;
    // None also lands here, but ComputeDigests returns before asking for it.
    default: return crypto::Digest::Algorithm::MD5;
  }
}

// The stored digest and the digest of the data range, or two empty ones for DigestType 0.
std::pair<std::vector<unsigned char>, std::vector<unsigned char>> ComputeDigests(std::ifstream& in,
                                                                                 const FileMetadata& trailer) {
  const DigestType type = ToDigestType(trailer.digestType);
  if (type == DigestType::None) return {};
  // Bytes that the file cannot supply stay zero. The constructor compares whole vectors, so the
  // stored length must equal the length of the computed digest as well.
  std::vector<unsigned char> stored(trailer.digestLength, 0);
  in.clear();
  in.seekg(static_cast<std::streamoff>(trailer.digestOffset));
  in.read(reinterpret_cast<char*>(stored.data()), static_cast<std::streamsize>(stored.size()));
  in.clear();

  crypto::Digest digest(DigestAlgorithm(type));
  in.seekg(static_cast<std::streamoff>(trailer.dataOffset));
  std::vector<unsigned char> chunk(kChunk);
  uint64_t left = trailer.dataLength;
  // A data length of 10000 is read as 4096, 4096 and 1808 bytes. If the file ends earlier, the
  // digest covers what was there.
  while (left > 0 && in.good()) {
    const auto want = static_cast<std::streamsize>(std::min<uint64_t>(left, kChunk));
    in.read(reinterpret_cast<char*>(chunk.data()), want);
    const auto got = static_cast<size_t>(in.gcount());
    if (got == 0) break;
    // Update takes the whole vector, so it is cut to the bytes read and then grown again for the
    // next round.
    chunk.resize(got);
    digest.Update(chunk);
    chunk.resize(kChunk);
    left -= got;
  }
  in.clear();
  return {std::move(stored), digest.Finalize()};
}

std::unique_ptr<crypto::Cipher> MakeCipher(uint8_t type) {
  // A null cipher goes with Plain(), and read and Restart test that before the cipher is used.
  if (type == static_cast<uint8_t>(CipherType::None)) return nullptr;
  if (type == static_cast<uint8_t>(CipherType::AesGcm))
    return std::make_unique<crypto::Cipher>(crypto::Cipher::Operation::Decrypt);
  throw util::Exception("DecryptStream passed incompatible cipher: " + std::to_string(type), kSource, 152);
}

}  // namespace

struct DecryptStream::State {
  std::string name;
  std::ifstream in;
  FileMetadata trailer;
  std::unique_ptr<crypto::Cipher> cipher;
  // Holds undelivered bytes only while the state is kDrain, so Keep can overwrite it without
  // losing any.
  std::vector<unsigned char> plaintext;  // decrypted, not yet delivered from `taken` on
  size_t taken = 0;
  int64_t consumed = 0;
  int64_t delivered = 0;
  int state = kSeek;
  bool finalized = false;
  std::vector<unsigned char> chunk;
  std::vector<unsigned char> output;

  bool Plain() const { return trailer.cipherType == static_cast<uint8_t>(CipherType::None); }

  // Copies what fits of bytes[from..] into the caller's buffer; returns how many were copied.
  size_t Deliver(char* buffer, int64_t n, const std::vector<unsigned char>& bytes, size_t from) {
    // Needs from <= bytes.size() and delivered <= n, since either difference would otherwise wrap
    // around.
    const size_t fit = std::min(bytes.size() - from, static_cast<size_t>(n - delivered));
    if (fit != 0) std::memcpy(buffer + delivered, bytes.data() + from, fit);
    delivered += static_cast<int64_t>(fit);
    return fit;
  }

  // Output that does not fit waits in the plaintext buffer.
  bool Keep(size_t from) {
    if (from == output.size()) return false;
    plaintext.assign(output.begin() + static_cast<std::ptrdiff_t>(from), output.end());
    taken = 0;
    return true;
  }

  void ReadChunk(char* buffer, int64_t n) {
    chunk.resize(kChunk);
    in.read(reinterpret_cast<char*>(chunk.data()), kChunk);
    auto got = static_cast<uint64_t>(in.gcount());
    // Counted without sign: a trailer may announce any length.
    const uint64_t reached = static_cast<uint64_t>(consumed) + got;
    consumed = static_cast<int64_t>(reached);
    int next = kReadChunk;
    if (reached >= trailer.dataLength) {
      got -= reached - trailer.dataLength;
      consumed = static_cast<int64_t>(trailer.dataLength);
      in.setstate(std::ios::eofbit);
      next = kFinalize;
    } else if (!in.good()) {
      next = kFinalize;  // the file ends before its data length: nothing more will come
    }
    output.clear();
    detail::CipherAccess::Update(*cipher, chunk.data(), static_cast<size_t>(got), output);
    if (next == kFinalize) {
      // The read that takes the last ciphertext also checks the tag: no read ends with the whole
      // plaintext delivered and its tag unchecked.
      detail::CipherAccess::Finalize(*cipher, output);
      finalized = true;
      next = kDone;
    }
    if (Keep(Deliver(buffer, n, output, 0))) next = kDrain;
    state = next;
  }

  void Drain(char* buffer, int64_t n) {
    taken += Deliver(buffer, n, plaintext, taken);
    // The caller's buffer is full and bytes remain, so the state stays kDrain for the next read.
    if (taken < plaintext.size()) return;
    plaintext.clear();
    taken = 0;
    // After the last call nothing more comes from the cipher.
    state = finalized ? kDone : in.good() ? kReadChunk : kFinalize;
  }

  void Finalize(char* buffer, int64_t n) {
    output.clear();
    detail::CipherAccess::Finalize(*cipher, output);
    // Set before any leftover is drained, so that Drain ends in kDone and the cipher is not
    // finalized twice.
    finalized = true;
    state = Keep(Deliver(buffer, n, output, 0)) ? kDrain : kDone;
  }

  // Starts over with a new cipher, because the old one has already advanced through the data. The
  // trailer is reused and the digest is not computed again. An encrypted file is repositioned by
  // kSeek on the next read, a plain one right here.
  void Restart() {
    consumed = 0;
    delivered = 0;
    state = kSeek;
    finalized = false;
    plaintext.clear();
    taken = 0;
    in.clear();
    cipher = MakeCipher(trailer.cipherType);
    if (Plain()) in.seekg(0);
  }
};

DecryptStream::DecryptStream(const std::filesystem::path& file) : DecryptStream(file.string()) {}

DecryptStream::DecryptStream(const std::string& file) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.name = file;
  s.in.open(file, std::ios::in | std::ios::binary);
  if (!s.in.is_open()) throw util::Exception("DecryptStream cannot read file: '" + file + "'", kSource, 180);
  s.trailer = ReadFileMetadata(s.in);
  const auto [stored, computed] = ComputeDigests(s.in, s.trailer);
  if (stored != computed)
    throw util::Exception("DecryptStream detected digest inconsistency: expected " + crypto::digest::ToHex(stored) +
                              " != actual: " + crypto::digest::ToHex(computed),
                          kSource, 193);
  s.cipher = MakeCipher(s.trailer.cipherType);
  // The trailer is not covered by the digest: a plaintext length that is not the data's would give
  // callers a wrong size.
  if (!s.Plain() && (s.trailer.dataLength < kCipherOverhead ||
                     s.trailer.plaintextLength != s.trailer.dataLength - kCipherOverhead))
    throw util::Exception("DecryptStream detected length inconsistency: plaintext length " +
                              std::to_string(s.trailer.plaintextLength) + " != data length " +
                              std::to_string(s.trailer.dataLength) + " - " + std::to_string(kCipherOverhead),
                          kSource, 196);
  s.in.clear();
  if (s.Plain()) s.in.seekg(0);
}

DecryptStream::~DecryptStream() = default;

DecryptStream& DecryptStream::read(char* buffer, int64_t n) {
  if (n <= 0) return *this;
  State& s = *state_;
  s.delivered = 0;
  std::memset(buffer, 0, static_cast<size_t>(n));
  if (s.Plain()) {
    s.in.read(buffer, n);
    s.delivered = s.in.gcount();
    return *this;
  }
  while ((s.delivered < n || s.state == kFinalize) && s.state != kDone) {
    switch (s.state) {
      case kSeek:
        s.in.seekg(static_cast<std::streamoff>(s.trailer.dataOffset));
        s.ReadChunk(buffer, n);
        break;
      case kReadChunk: s.ReadChunk(buffer, n); break;
      case kDrain: s.Drain(buffer, n); break;
      default: s.Finalize(buffer, n); break;
    }
  }
  return *this;
}

int64_t DecryptStream::gcount() const { return state_->delivered; }

// For an encrypted file this is the length recorded in the trailer, not a count of decrypted
// bytes. A plain file is looked up by name on each call.
uint64_t DecryptStream::Size() const {
  if (!state_->Plain()) return state_->trailer.plaintextLength;
  return std::filesystem::file_size(state_->name);
}

void DecryptStream::Reset() { state_->Restart(); }

void DecryptStream::close() { state_->in.close(); }

bool DecryptStream::is_open() const { return state_->in.is_open(); }

DecryptStream::operator bool() const {
  // Stays true when a read took exactly the last bytes but the cipher is not finalized yet; the
  // next read can then deliver 0 bytes, so loops must look at gcount.
  if (!state_->Plain()) return state_->state != kDone;
  return !state_->in.fail();
}

}  // namespace mvkfl::storage
