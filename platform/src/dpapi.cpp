// DPAPI in user scope over a per-user master key and AES-256-GCM.
//
// Blob: "MVKP", version 1, the 16-byte id of the master key, a 12-byte nonce, the description's
// byte count (4, little-endian) and its UTF-16 bytes, the ciphertext, the 16-byte tag. Everything
// before the ciphertext and the optional entropy are authenticated.
#include <win32/errors.h>
#include <win32/state.h>
#include <win32/wincrypt.h>

#include "bcrypt_objects.h"
#include "openssl.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr unsigned char kMagic[4] = {'M', 'V', 'K', 'P'};
constexpr unsigned char kVersion = 1;
constexpr size_t kKeyBytes = 32;
constexpr size_t kIdBytes = 16;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
// 4 + 1 + 16 + 12 + 4 = 37 bytes. With the 16-byte tag, the smallest possible blob has 53.
constexpr size_t kFixedHeader = sizeof(kMagic) + 1 + kIdBytes + kNonceBytes + 4;

// The id is computed from the bytes by identify, so the two must change together.
struct MasterKey {
  std::array<unsigned char, kKeyBytes> bytes{};
  std::array<unsigned char, kIdBytes> id{};
};

// The system's generator, as every random byte of the stand-in.
bool random_bytes(unsigned char* out, size_t size) {
  return BCryptGenRandom(nullptr, out, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG) == STATUS_SUCCESS;
}

// The id is the first 16 bytes of SHA-256 over a label and the key. It stands readable in each
// blob and lets CryptUnprotectData recognise the key without the key being disclosed.
void identify(MasterKey& key) {
  static constexpr char kLabel[] = "mvkplatform dpapi key id";
  // sizeof counts the label's terminating zero, hence the subtraction. Changing the label or its
  // length would change the id and make existing blobs unreadable.
  unsigned char input[sizeof(kLabel) - 1 + kKeyBytes];
  std::memcpy(input, kLabel, sizeof(kLabel) - 1);
  std::memcpy(input + sizeof(kLabel) - 1, key.bytes.data(), kKeyBytes);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ossl::EVP_Digest(input, sizeof(input), digest, &length, ossl::EVP_sha256(), nullptr);
  // The buffer holds a copy of the key and is wiped before the stack is reused.
  ossl::OPENSSL_cleanse(input, sizeof(input));
  std::memcpy(key.id.data(), digest, kIdBytes);
}

// Reads the key through one descriptor that did not follow a link: a regular file of the caller,
// nobody else's to read, of exactly 32 bytes. ERROR_FILE_NOT_FOUND when there is none.
DWORD read_key(const std::string& path, MasterKey& key) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // Only a missing file gets its own code, since master_key takes that code as the signal to
  // create a key. Other failures must not lead there.
  if (fd < 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : NTE_BAD_KEY_STATE;
  struct stat st {};
  DWORD code = ERROR_SUCCESS;
  // The checks use the open descriptor, so the file examined is the file that is read. Mode 0640
  // leaves 040 after the mask and is refused; 0600 leaves 0.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
      st.st_size != static_cast<off_t>(kKeyBytes) ||
      ::pread(fd, key.bytes.data(), kKeyBytes, 0) != static_cast<ssize_t>(kKeyBytes))
    code = NTE_BAD_KEY_STATE;
  ::close(fd);
  if (code == ERROR_SUCCESS) identify(key);
  return code;
}

// A new key is written whole under a name of its own and linked into place only where no key is:
// two processes that start at once end with the one key that got there first.
DWORD create_key(const std::string& folder, const std::string& path, MasterKey& key) {
  if (!random_bytes(key.bytes.data(), key.bytes.size())) return NTE_BAD_KEY_STATE;
  std::array<unsigned char, 8> suffix{};
  if (!random_bytes(suffix.data(), suffix.size())) return NTE_BAD_KEY_STATE;
  // Each random byte supplies one hex digit from its low four bits, so 0xA7 adds '7'. The file
  // sits in the same folder because a hard link cannot cross file systems.
  std::string temporary = folder + "/.masterkey.";
  for (const unsigned char byte : suffix) temporary += "0123456789abcdef"[byte & 15];
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return ERROR_ACCESS_DENIED;
  // fchmod sets the exact mode whatever the umask is. fsync comes before the link, so the final
  // name does not appear for a key whose bytes have not been flushed.
  const bool written = ::fchmod(fd, 0600) == 0 &&
                       ::write(fd, key.bytes.data(), kKeyBytes) == static_cast<ssize_t>(kKeyBytes) &&
                       ::fsync(fd) == 0;
  ::close(fd);
  // link fails when the target exists, where rename would replace it and make all blobs of the
  // earlier key unreadable.
  const bool linked = written && ::link(temporary.c_str(), path.c_str()) == 0;
  // Saved at once, because unlink can change errno.
  const int link_error = errno;
  ::unlink(temporary.c_str());
  if (!written) return ERROR_ACCESS_DENIED;
  // Whoever loses the race drops its own key and reads the winner's, so both processes go on with
  // the same one.
  if (!linked) return link_error == EEXIST ? read_key(path, key) : ERROR_ACCESS_DENIED;
  // Flushes the folder entry, so that the new name lasts through a crash. The result is not used,
  // as the key is already in place.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  identify(key);
  return ERROR_SUCCESS;
}

// The caller's master key, made on first protection. Kept per key file: a forked child that
// changed its user reaches its own.
DWORD master_key(bool create, MasterKey& key) {
  const std::string root = win32::user_state_root();
  // ERROR_ACCESS_DENIED fills in when no error is set, because returning ERROR_SUCCESS would pass
  // for a loaded key.
  if (root.empty()) return GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_ACCESS_DENIED;
  const std::string folder = root + "/dpapi";
  const std::string path = folder + "/masterkey";

  static std::mutex lock;
  static auto* cache = new std::map<std::pair<uid_t, std::string>, MasterKey>;
  // Held across the lookup, the read and the creation, so threads of one process do not race to
  // create the file.
  std::lock_guard<std::mutex> guard(lock);
  const auto slot = std::make_pair(::geteuid(), path);
  if (const auto found = cache->find(slot); found != cache->end()) {
    key = found->second;
    return ERROR_SUCCESS;
  }
  if (const DWORD code = win32::ensure_state_folder(folder, 0700)) return code;
  DWORD code = read_key(path, key);
  // Without create, a missing file is an error: a newly made key could not open a blob that exists
  // already.
  if (code == ERROR_FILE_NOT_FOUND) code = create ? create_key(folder, path, key) : NTE_BAD_KEY_STATE;
  // Failures are not cached, so the next call tries the file again.
  if (code == ERROR_SUCCESS) cache->emplace(slot, key);
  return code;
}

// One GCM pass; false on any failure, including a tag that does not match.
bool gcm(bool encrypt, const MasterKey& key, const unsigned char* nonce, const unsigned char* header, size_t header_size,
         const DATA_BLOB* entropy, const unsigned char* in, size_t size, unsigned char* out, unsigned char* tag) {
  std::unique_ptr<EVP_CIPHER_CTX, win32::bcrypt::CipherCtxFree> ctx(ossl::EVP_CIPHER_CTX_new());
  unsigned char none = 0;
  if (out == nullptr) out = &none;  // nothing to write: an empty message
  int written = 0;
  // The nonce length is not set because GCM in OpenSSL defaults to 12 bytes, which equals
  // kNonceBytes.
  if (!ctx || ossl::EVP_CipherInit_ex(ctx.get(), ossl::EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce, encrypt ? 1 : 0) != 1)
    return false;
  // With a null output, the input is authenticated but not encrypted. The header goes first and
  // the entropy second, and both directions must keep that order for the tags to agree.
  if (ossl::EVP_CipherUpdate(ctx.get(), nullptr, &written, header, static_cast<int>(header_size)) != 1) return false;
  if (entropy != nullptr && entropy->cbData != 0 &&
      ossl::EVP_CipherUpdate(ctx.get(), nullptr, &written, entropy->pbData, static_cast<int>(entropy->cbData)) != 1)
    return false;
  if (size != 0 && ossl::EVP_CipherUpdate(ctx.get(), out, &written, in, static_cast<int>(size)) != 1) return false;
  // The expected tag has to be set before the final call, which compares it. By then the decrypted
  // bytes are already in out, so a caller must discard them when this function returns false.
  if (!encrypt && ossl::EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) != 1) return false;
  int tail = 0;
  if (ossl::EVP_CipherFinal_ex(ctx.get(), out + written, &tail) != 1) return false;
  // When encrypting, the tag can be read only after the final call has completed it.
  return !encrypt || ossl::EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) == 1;
}

BOOL fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// Null passes because the entropy is optional. Both callers test pDataIn for null themselves
// before they use this.
bool valid_blob(const DATA_BLOB* blob) {
  return blob == nullptr || blob->cbData == 0 || blob->pbData != nullptr;
}

constexpr DWORD kFlags = CRYPTPROTECT_UI_FORBIDDEN;
// CryptProtectData holds the input and the finished blob to this limit. It is 15 below the largest
// int, so the header and data lengths survive the casts in gcm.
constexpr size_t kMaxBytes = 0x7FFFFFF0;

}  // namespace

BOOL WINAPI CryptProtectData(DATA_BLOB* pDataIn, LPCWSTR szDataDescr, DATA_BLOB* pOptionalEntropy, PVOID pvReserved,
                             CRYPTPROTECT_PROMPTSTRUCT*, DWORD dwFlags, DATA_BLOB* pDataOut) {
  if (pDataIn == nullptr || pDataOut == nullptr || pvReserved != nullptr || !valid_blob(pDataIn) ||
      !valid_blob(pOptionalEntropy) || pDataIn->cbData > kMaxBytes)
    return fail(ERROR_INVALID_PARAMETER);
  // Machine scope is tested ahead of the other flags so that it is reported as unsupported and not
  // as an invalid parameter.
  if ((dwFlags & CRYPTPROTECT_LOCAL_MACHINE) != 0) return fail(ERROR_NOT_SUPPORTED);
  if ((dwFlags & ~kFlags) != 0) return fail(ERROR_INVALID_PARAMETER);
  MasterKey key;
  if (const DWORD code = master_key(true, key)) return fail(code);

  size_t description = 0;
  if (szDataDescr != nullptr)
    while (szDataDescr[description] != u'\0') ++description;
  // The terminator is not stored; CryptUnprotectData adds it again.
  const size_t description_bytes = description * sizeof(char16_t);
  const size_t header_size = kFixedHeader + description_bytes;
  // For the description "abc" and 10 bytes of data, the header is 37 + 6 = 43 bytes and the blob
  // 43 + 10 + 16 = 69.
  const size_t total = header_size + pDataIn->cbData + kTagBytes;
  if (total > kMaxBytes) return fail(ERROR_INVALID_PARAMETER);

  std::vector<unsigned char> blob(total);
  unsigned char* cursor = blob.data();
  std::memcpy(cursor, kMagic, sizeof(kMagic));
  cursor[sizeof(kMagic)] = kVersion;
  std::memcpy(cursor + sizeof(kMagic) + 1, key.id.data(), kIdBytes);
  unsigned char* nonce = cursor + sizeof(kMagic) + 1 + kIdBytes;
  // Each call needs a fresh nonce, because GCM loses its protection when one is repeated under the
  // same key.
  if (!random_bytes(nonce, kNonceBytes)) return fail(NTE_BAD_KEY_STATE);
  const auto count = static_cast<uint32_t>(description_bytes);
  // The count directly follows the nonce. It is written byte by byte to be little-endian on every
  // machine: 6 becomes 06 00 00 00.
  for (int i = 0; i < 4; ++i) nonce[kNonceBytes + i] = static_cast<unsigned char>(count >> (8 * i));
  if (description_bytes != 0) std::memcpy(blob.data() + kFixedHeader, szDataDescr, description_bytes);
  unsigned char* data = blob.data() + header_size;
  // The header must be complete by now, since gcm authenticates all of it. The tag is written
  // right behind the ciphertext.
  if (!gcm(true, key, nonce, blob.data(), header_size, pOptionalEntropy, pDataIn->pbData, pDataIn->cbData, data,
           data + pDataIn->cbData))
    return fail(ERROR_INVALID_PARAMETER);
  ossl::OPENSSL_cleanse(key.bytes.data(), key.bytes.size());

  // The caller owns this block and releases it with LocalFree.
  auto* out = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, blob.size()));
  if (out == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY);
  std::memcpy(out, blob.data(), blob.size());
  pDataOut->cbData = static_cast<DWORD>(blob.size());
  pDataOut->pbData = out;
  return TRUE;
}

BOOL WINAPI CryptUnprotectData(DATA_BLOB* pDataIn, LPWSTR* ppszDataDescr, DATA_BLOB* pOptionalEntropy,
                               PVOID pvReserved, CRYPTPROTECT_PROMPTSTRUCT*, DWORD dwFlags, DATA_BLOB* pDataOut) {
  if (pDataIn == nullptr || pDataOut == nullptr || pvReserved != nullptr || !valid_blob(pDataIn) ||
      !valid_blob(pOptionalEntropy) || (dwFlags & ~kFlags) != 0)
    return fail(ERROR_INVALID_PARAMETER);
  const unsigned char* blob = pDataIn->pbData;
  const size_t size = pDataIn->cbData;
  // The length is tested first, so the fixed fields and the tag lie within the input when they are
  // read. A null pbData with length 0 also stops here.
  if (size < kFixedHeader + kTagBytes || std::memcmp(blob, kMagic, sizeof(kMagic)) != 0 ||
      blob[sizeof(kMagic)] != kVersion)
    return fail(ERROR_INVALID_PARAMETER);
  const unsigned char* id = blob + sizeof(kMagic) + 1;
  const unsigned char* nonce = id + kIdBytes;
  uint32_t description_bytes = 0;
  for (int i = 0; i < 4; ++i) description_bytes |= static_cast<uint32_t>(nonce[kNonceBytes + i]) << (8 * i);
  // UTF-16 text has an even byte count. The subtraction cannot wrap, because the size is at least
  // 53: a 69-byte blob allows up to 16 description bytes.
  if (description_bytes % sizeof(char16_t) != 0 || description_bytes > size - kFixedHeader - kTagBytes)
    return fail(ERROR_INVALID_PARAMETER);
  const size_t header_size = kFixedHeader + description_bytes;
  // In that 69-byte blob with a 6-byte description, 69 - 43 - 16 leaves 10 bytes of ciphertext.
  const size_t data_size = size - header_size - kTagBytes;

  MasterKey key;
  if (const DWORD code = master_key(false, key)) return fail(code);
  // A blob made with another master key is told apart here, with a code of its own. A tag mismatch
  // gives ERROR_INVALID_PARAMETER instead.
  if (std::memcmp(id, key.id.data(), kIdBytes) != 0) {
    ossl::OPENSSL_cleanse(key.bytes.data(), key.bytes.size());
    return fail(NTE_BAD_KEY_STATE);
  }
  std::vector<unsigned char> plain(data_size);
  unsigned char tag[kTagBytes];
  // gcm takes a writable tag pointer because it fills the tag when encrypting, so the input's tag
  // is copied out.
  std::memcpy(tag, blob + header_size + data_size, kTagBytes);
  const bool opened =
      gcm(false, key, nonce, blob, header_size, pOptionalEntropy, blob + header_size, data_size, plain.data(), tag);
  ossl::OPENSSL_cleanse(key.bytes.data(), key.bytes.size());
  if (!opened) {
    // Decrypted bytes were written before the tag was compared, and they are wiped because they
    // failed authentication.
    ossl::OPENSSL_cleanse(plain.data(), plain.size());
    return fail(ERROR_INVALID_PARAMETER);
  }

  // Empty data still gets a one-byte block, so pbData is non-null while cbData is 0.
  auto* out = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, plain.empty() ? 1 : plain.size()));
  LPWSTR description = nullptr;
  if (ppszDataDescr != nullptr) {
    // The block is zeroed and one unit larger than the text, which supplies the terminator: 6
    // bytes of text take 8.
    description = static_cast<LPWSTR>(LocalAlloc(LMEM_ZEROINIT, description_bytes + sizeof(char16_t)));
    if (description != nullptr && description_bytes != 0) std::memcpy(description, blob + kFixedHeader, description_bytes);
  }
  // Both allocations are checked before an output parameter is written. LocalFree ignores null, so
  // whichever one succeeded is released.
  if (out == nullptr || (ppszDataDescr != nullptr && description == nullptr)) {
    LocalFree(out);
    LocalFree(description);
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  if (!plain.empty()) std::memcpy(out, plain.data(), plain.size());
  ossl::OPENSSL_cleanse(plain.data(), plain.size());
  pDataOut->cbData = static_cast<DWORD>(plain.size());
  pDataOut->pbData = out;
  if (ppszDataDescr != nullptr) *ppszDataDescr = description;
  return TRUE;
}
