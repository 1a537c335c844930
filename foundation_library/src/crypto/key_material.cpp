// The key file, its DPAPI protection, the key derivation and the process-wide key cache.
#include <mvkfl/crypto/cipher.h>
#include <mvkfl/crypto/provider_cache.h>
#include <mvkfl/os/storage.h>
#include <mvkfl/string/string.h>
#include <mvkfl/util/exception.h>
#include <mvkfl/util/detail/file_open.h>
#include <mvkfl/util/detail/file_publish.h>
#include <mvkfl/testing/reset.h>

#include <win32/windows.h>
#include <win32/errors.h>
#include <win32/io.h>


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

constexpr int kRounds = 8;
// The key file is the process user's alone.
constexpr mode_t kKeyFileMode = 0600;

using util::detail::FileIdentity;
using util::detail::IdentityAt;

std::optional<std::vector<unsigned char>> LoadKeyMaterialSeen(const std::filesystem::path& path, FileIdentity& seen) {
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
  util::detail::UniqueFd held(fd);
  std::vector<unsigned char> blob;
  struct stat st {};
  bool readable = ::fstat(fd, &st) == 0;
  if (readable) seen = FileIdentity::Of(st);
  if (readable && S_ISREG(st.st_mode) && st.st_size != 0) {
    blob.resize(static_cast<size_t>(st.st_size));
    readable = util::detail::ReadAll(fd, blob.data(), blob.size()) == static_cast<ssize_t>(blob.size());
  }
  held.Reset();
  if (!readable) throw std::runtime_error("Unable to open the key file for reading: '" + path.string() + "'");
  // Only a regular file that is not empty holds key material.
  if (blob.empty()) return std::nullopt;
  std::vector<unsigned char> material = detail::UnprotectData(blob);
  if (material.size() == kMaterialLength) return material;
  detail::WipeBytes(material);
  return std::nullopt;
}

// Makes new key material and puts its file where `seen` stood (nothing, an empty file or one whose
// content was refused); nothing when another process's key file took that place first. Every
// process that replaces a key file does so only over the very file it examined, so of several
// that found the same file one replaces it and the others load its successor.
std::optional<std::vector<unsigned char>> CreateKeyMaterialOver(const std::filesystem::path& path,
                                                                const FileIdentity& seen) {
  std::vector<unsigned char> material(kMaterialLength);
  const NTSTATUS status =
      BCryptGenRandom(nullptr, material.data(), static_cast<ULONG>(material.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status != STATUS_SUCCESS)
    throw std::runtime_error(mvkfl::string::Format("Failed to create random bytes : %08X", status));

  std::unique_ptr<util::detail::Publication> file;
  off_t size = 0;
  try {
    if (std::filesystem::exists(path) && !(IdentityAt(path) == seen)) {
      detail::WipeBytes(material);
      return std::nullopt;  // not what was examined: load it first
    }
    util::detail::PublishOptions options{kKeyFileMode};
    options.followTrustedLink = false;
    file = std::make_unique<util::detail::Publication>(path, options);
    if (!*file) {
      // Reported as the restricted file's own creation reports it: a missing folder (or no name)
      // is a path not found.
      const int error = file->Error();
      const DWORD code = error == ENOENT || !path.has_filename() ? ERROR_PATH_NOT_FOUND : win32::errno_to_win32(error);
      throw util::Exception(mvkfl::string::Format("'CreateFileW' failed with error code: %08x", code),
                            "src/os/win/storage", 104);
    }
    // The access rules of a restricted file: the process user alone. Its creation acts on the
    // temporary's name, so the name must still hold the file written here.
    mvkfl::os::storage::CreateRestrictedFile(file->Temporary().string());
    struct stat made {};
    if (::fstat(file->Descriptor(), &made) != 0 || !(IdentityAt(file->Temporary()) == FileIdentity::Of(made)))
      throw std::runtime_error("Failed to open file stream");
    const std::vector<unsigned char> blob = detail::ProtectData(material);
    if (blob.empty()) throw std::runtime_error("protecting key storage resulted in zero bytes");
    struct stat st {};
    if (!util::detail::WriteAll(file->Descriptor(), blob.data(), blob.size()) || ::fstat(file->Descriptor(), &st) != 0)
      throw std::runtime_error("the key file could not be written to the disk");
    size = st.st_size;
  } catch (const std::runtime_error& error) {
    detail::WipeBytes(material);
    throw std::runtime_error(mvkfl::string::Format("Failed to persist random key : %s", error.what()));
  }
  if (size == 0) {
    detail::WipeBytes(material);
    throw std::runtime_error("Failed to persist random key, zero bytes written");
  }
  switch (file->CommitIfUnchanged(seen)) {
    case util::detail::Publication::Outcome::kPublished: return material;
    case util::detail::Publication::Outcome::kChanged: break;
    case util::detail::Publication::Outcome::kFailed:
      detail::WipeBytes(material);
      throw std::runtime_error(mvkfl::string::Format("Failed to persist random key : %s", file->Problem().c_str()));
  }
  detail::WipeBytes(material);
  return std::nullopt;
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
  FileIdentity ignored;
  return LoadKeyMaterialSeen(path, ignored);
}

std::vector<unsigned char> CreateKeyMaterial(const std::filesystem::path& path) {
  if (auto made = CreateKeyMaterialOver(path, IdentityAt(path))) return *made;
  if (auto winner = LoadKeyMaterial(path)) return *winner;
  throw std::runtime_error("Failed to persist random key : another key file appeared without key material");
}

std::vector<unsigned char> LoadOrCreateKeyMaterial() {
  const std::filesystem::path path(GetKeyStoragePath());
  // Each round loads what stands at the path; a creation that finds another process's file there
  // first comes back empty, and the next round loads that file.
  for (int round = 0; round < kRounds; ++round) {
    FileIdentity seen;
    if (auto material = LoadKeyMaterialSeen(path, seen)) {
      // What a creation that was killed left beside the key file goes now.
      util::detail::RemoveLeftTemporaries(path);
      return *material;
    }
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

void mvkfl::test_hooks::ResetCipherKey() {
  auto& cache = crypto::Cache();
  std::lock_guard<std::mutex> guard(cache.lock);
  crypto::detail::WipeBytes(cache.key);
  cache.key.clear();
  crypto::StoragePath().clear();
}
