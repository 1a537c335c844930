// The key file, its DPAPI protection, the key derivation and the process-wide key cache.
#include <mvkfl/crypto/cipher.h>
#include <mvkfl/crypto/provider_cache.h>
#include <mvkfl/os/storage.h>
#include <mvkfl/string/string.h>

#include <win32/windows.h>
#include <win32/io.h>

#include <ext/stdio_filebuf.h>

#include "util/temporary_name.h"

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <cerrno>
#include <cstring>
#include <optional>
#include <sys/file.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mvkfl::crypto {

namespace {

constexpr size_t kMaterialLength = 64;
constexpr size_t kKeyLength = 32;
constexpr ULONGLONG kIterations = 10000;

std::string& StoragePath() {
  static std::string path;
  return path;
}

struct KeyCache {
  std::vector<unsigned char> key;
  std::mutex lock;
  KeyCache() = default;
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;
  ~KeyCache() {
    std::lock_guard<std::mutex> guard(lock);
    detail::WipeBytes(key);
  }
};

KeyCache& Cache() {
  static KeyCache cache;
  return cache;
}

// A binary output stream over a descriptor that owns the file.
class KeyFileStream {
 public:
  explicit KeyFileStream(FILE* file) : file_(file), buffer_(file, std::ios::out | std::ios::binary), stream_(&buffer_) {}
  ~KeyFileStream() {
    if (file_ != nullptr) std::fclose(file_);
  }
  KeyFileStream(const KeyFileStream&) = delete;
  KeyFileStream& operator=(const KeyFileStream&) = delete;

  std::ostream& stream() { return stream_; }
  // Flushed to the disk before the file is published; a failure marks the stream failed.
  void Close() {
    if (file_ == nullptr) return;
    if (buffer_.pubsync() != 0 || ::fsync(fileno(file_)) != 0) stream_.setstate(std::ios::failbit);
    if (std::fclose(file_) != 0) stream_.setstate(std::ios::failbit);
    file_ = nullptr;
  }

 private:
  FILE* file_;
  __gnu_cxx::stdio_filebuf<char> buffer_;
  std::ostream stream_;
};

std::unique_ptr<KeyFileStream> OpenRestrictedFileStream(const std::filesystem::path& path) {
  const std::string text = path.string();
  mvkfl::os::storage::CreateRestrictedFile(text);
  // The file just made, opened as itself: a link put in its place is refused, not followed.
  HANDLE handle = CreateFileW(mvkfl::string::Utf8ToUtf16(text).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  BY_HANDLE_FILE_INFORMATION info{};
  if (handle != INVALID_HANDLE_VALUE &&
      (!GetFileInformationByHandle(handle, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)) {
    CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
    SetLastError(ERROR_CANT_ACCESS_FILE);
  }
  if (handle == INVALID_HANDLE_VALUE)
    throw std::runtime_error(mvkfl::string::Format("'CreateFileW' failed with error code: %08x", GetLastError()));
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), 0);
  if (fd < 0) {
    CloseHandle(handle);
    throw std::runtime_error("Unable to open file descriptor to create file stream.");
  }
  FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    ::close(fd);
    throw std::runtime_error("Unable to open file to create file stream.");
  }
  auto stream = std::make_unique<KeyFileStream>(file);
  if (!stream->stream().good()) throw std::runtime_error("Failed to open file stream");
  return stream;
}

void RemoveQuietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

constexpr int kRounds = 8;

// What stood at the key file's name when it was looked at.
struct KeyFileSeen {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;

  bool operator==(const KeyFileSeen& other) const {
    return present == other.present && (!present || (device == other.device && inode == other.inode));
  }
};

KeyFileSeen Identity(const struct stat& st) { return {true, st.st_dev, st.st_ino}; }

KeyFileSeen Look(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return Identity(st);
}

std::optional<std::vector<unsigned char>> LoadKeyMaterialSeen(const std::filesystem::path& path, KeyFileSeen& seen) {
  seen = {};
  // Checked and read through one descriptor that did not follow a link: what is examined is what
  // is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || path.empty()) return std::nullopt;
    // A key file that exists but cannot be read is kept: replacing it would lose every file made
    // under it.
    throw std::runtime_error("Unable to open the key file for reading: '" + path.string() + "'");
  }
  std::vector<unsigned char> blob;
  struct stat st {};
  bool readable = ::fstat(fd, &st) == 0;
  if (readable) seen = Identity(st);
  if (readable && S_ISREG(st.st_mode) && st.st_size != 0) {
    blob.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < blob.size()) {
      const ssize_t got = ::read(fd, blob.data() + done, blob.size() - done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    readable = done == blob.size();
  }
  ::close(fd);
  if (!readable) throw std::runtime_error("Unable to open the key file for reading: '" + path.string() + "'");
  // Only a regular file that is not empty holds key material.
  if (blob.empty()) return std::nullopt;
  std::vector<unsigned char> material = detail::UnprotectData(blob);
  if (material.size() == kMaterialLength) return material;
  detail::WipeBytes(material);
  return std::nullopt;
}

// Replaces the refused key file that was seen, only if it is still the one at the name: every
// process that replaces it locks that file first, so one of them replaces it and the others find
// its successor there.
bool ReplaceIfUnchanged(const std::filesystem::path& written, const std::filesystem::path& path,
                        const KeyFileSeen& seen) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool replaced = false;
  if (::fstat(fd, &st) == 0 && Identity(st) == seen && ::flock(fd, LOCK_EX) == 0 && Look(path) == seen) {
    if (::rename(written.c_str(), path.c_str()) != 0) {
      const int error = errno;
      ::close(fd);
      throw std::runtime_error("Failed to persist random key : 'rename' failed: " + std::string(std::strerror(error)));
    }
    replaced = true;
  }
  ::close(fd);
  return replaced;
}

// Makes new key material and puts its file where `seen` stood; nothing when another process's
// key file took that place first.
std::optional<std::vector<unsigned char>> CreateKeyMaterialOver(const std::filesystem::path& path, KeyFileSeen seen) {
  std::vector<unsigned char> material(kMaterialLength);
  const NTSTATUS status =
      BCryptGenRandom(nullptr, material.data(), static_cast<ULONG>(material.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status != STATUS_SUCCESS)
    throw std::runtime_error(mvkfl::string::Format("Failed to create random bytes : %08X", status));

  std::filesystem::path written;
  bool replacing = false;
  uintmax_t size = 0;
  try {
    if (std::filesystem::exists(path)) {
      if (Look(path) != seen) {
        detail::WipeBytes(material);
        return std::nullopt;  // not what was examined: load it first
      }
      if (std::filesystem::file_size(path) == 0) {
        if (!std::filesystem::remove(path)) throw std::runtime_error("zero byte key file existed, cannot remove");
        seen = {};
      } else {
        replacing = true;  // its content was refused
      }
    }
    // A name of its own beside the key file: what is written there reaches the key file's name
    // only whole. A path without a file name has no such place and is used as it is (and fails).
    util::detail::RemoveLeftTemporaries(path);
    written = util::detail::TemporaryNameBeside(path);
    std::unique_ptr<KeyFileStream> file = OpenRestrictedFileStream(written);
    const std::vector<unsigned char> blob = detail::ProtectData(material);
    if (blob.empty()) throw std::runtime_error("protecting key storage resulted in zero bytes");
    file->stream().write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
    file->Close();
    // Only a file that reached the disk whole becomes the key file.
    if (!file->stream()) throw std::runtime_error("the key file could not be written to the disk");
    size = std::filesystem::file_size(written);
  } catch (const std::runtime_error& error) {
    if (!written.empty() && written != path) RemoveQuietly(written);
    throw std::runtime_error(mvkfl::string::Format("Failed to persist random key : %s", error.what()));
  } catch (...) {
    if (!written.empty() && written != path) RemoveQuietly(written);
    throw;
  }
  if (size == 0) {
    if (written != path) RemoveQuietly(written);
    throw std::runtime_error("Failed to persist random key, zero bytes written");
  }
  if (written == path) return material;

  if (replacing) {
    bool replaced = false;
    try {
      replaced = ReplaceIfUnchanged(written, path, seen);
    } catch (...) {
      RemoveQuietly(written);
      throw;
    }
    if (replaced) return material;
    RemoveQuietly(written);
    detail::WipeBytes(material);
    return std::nullopt;
  }
  // A new key file takes the name only where none is.
  const std::u16string from = mvkfl::string::Utf8ToUtf16(written.string());
  const std::u16string to = mvkfl::string::Utf8ToUtf16(path.string());
  if (MoveFileExW(from.c_str(), to.c_str(), 0)) return material;
  const DWORD code = GetLastError();
  RemoveQuietly(written);
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) {
    detail::WipeBytes(material);
    return std::nullopt;  // another process made the key file first: its key material is the one
  }
  throw std::runtime_error(
      mvkfl::string::Format("Failed to persist random key : 'MoveFileExW' failed with error code: %08x", code));
}

}  // namespace

namespace detail {

void WipeBytes(std::vector<unsigned char>& bytes) {
  volatile unsigned char* data = bytes.data();
  for (size_t i = 0; i < bytes.size(); ++i) data[i] = 0;
}

std::string GetKeyStoragePath() { return StoragePath(); }

std::vector<unsigned char> ProtectData(const std::vector<unsigned char>& data) {
  DATA_BLOB in{static_cast<DWORD>(data.size()), const_cast<BYTE*>(data.data())};
  DATA_BLOB out{};
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    throw std::runtime_error(mvkfl::string::Format("Failed to protect data : %08X", GetLastError()));
  std::vector<unsigned char> blob(out.pbData, out.pbData + out.cbData);
  LocalFree(out.pbData);
  return blob;
}

std::vector<unsigned char> UnprotectData(const std::vector<unsigned char>& blob) {
  DATA_BLOB in{static_cast<DWORD>(blob.size()), const_cast<BYTE*>(blob.data())};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    const DWORD code = GetLastError();
    if (code == ERROR_INVALID_PARAMETER) throw std::runtime_error("Failed to unprotect data, failed integrity check");
    throw std::runtime_error(mvkfl::string::Format("Failed to unprotect data : %08X", code));
  }
  std::vector<unsigned char> data(out.pbData, out.pbData + out.cbData);
  std::fill(out.pbData, out.pbData + out.cbData, 0);
  LocalFree(out.pbData);
  return data;
}

std::optional<std::vector<unsigned char>> LoadKeyMaterial(const std::filesystem::path& path) {
  KeyFileSeen ignored;
  return LoadKeyMaterialSeen(path, ignored);
}

std::vector<unsigned char> CreateKeyMaterial(const std::filesystem::path& path) {
  if (auto made = CreateKeyMaterialOver(path, Look(path))) return *made;
  if (auto winner = LoadKeyMaterial(path)) return *winner;
  throw std::runtime_error("Failed to persist random key : another key file appeared without key material");
}

std::vector<unsigned char> LoadOrCreateKeyMaterial() {
  const std::filesystem::path path(GetKeyStoragePath());
  // Each round loads what stands at the path; a creation that finds another process's file there
  // first comes back empty, and the next round loads that file.
  for (int round = 0; round < kRounds; ++round) {
    KeyFileSeen seen;
    if (auto material = LoadKeyMaterialSeen(path, seen)) return *material;
    if (auto made = CreateKeyMaterialOver(path, seen)) return *made;
  }
  throw std::runtime_error("Failed to persist random key : the key file kept changing");
}

std::vector<unsigned char> DeriveCipherKey() {
  std::vector<unsigned char> material = LoadOrCreateKeyMaterial();
  std::vector<unsigned char> key(kKeyLength);
  const NTSTATUS status = BCryptDeriveKeyPBKDF2(GetAlgorithmProvider(ProviderKind::SHA512), material.data() + 32, 32,
                                                material.data(), 32, kIterations, key.data(),
                                                static_cast<ULONG>(key.size()), 0);
  WipeBytes(material);
  if (status != STATUS_SUCCESS)
    throw std::runtime_error(mvkfl::string::Format("Failed to generate crypto key : %08X", status));
  return key;
}

std::vector<unsigned char> GetCipherKey() {
  KeyCache& cache = Cache();
  std::lock_guard<std::mutex> guard(cache.lock);
  if (cache.key.empty()) cache.key = DeriveCipherKey();
  return cache.key;
}

}  // namespace detail

void SetKeyStoragePath(const std::string& path) { StoragePath() = path; }

}  // namespace mvkfl::crypto

extern "C" void SetKeyStoragePath(const char* path) { mvkfl::crypto::SetKeyStoragePath(path != nullptr ? path : ""); }
