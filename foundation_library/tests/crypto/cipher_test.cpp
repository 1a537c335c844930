#include <gtest/gtest.h>
#include <mvkfl/crypto/cipher.h>
#include <mvkfl/testing/reset.h>
#include <mvktest/child.h>
#include <mvktest/error_of.h>

#include <openssl/evp.h>

#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "../temp_folder.h"

using mvkfl::crypto::Cipher;
using mvktest::ErrorOf;
namespace detail = mvkfl::crypto::detail;
using Bytes = std::vector<unsigned char>;

namespace {

class CipherTest : public ::testing::Test {
 protected:
  // The derived key is process-wide: each test derives its own from its own key file.
  void SetUp() override {
    mvkfl::test_hooks::ResetCipherKey();
    mvkfl::crypto::SetKeyStoragePath(KeyFile());
  }
  std::string KeyFile() const { return folder_ / "key.bin"; }

  // Joins both parts in order: Update gives the nonce and the blocks that are complete, Finalize
  // the remaining bytes and the tag. Leaving out the second part would cut off the tag and make
  // the stream undecryptable.
  static Bytes Encrypt(const Bytes& plain) {
    Cipher cipher(Cipher::Operation::Encrypt);
    Bytes out = cipher.Update(plain);
    const Bytes last = cipher.Finalize();
    out.insert(out.end(), last.begin(), last.end());
    return out;
  }
  // Finalize still has to run after all input is in, because the last plaintext bytes and the
  // verdict on the tag come from it. On a refused stream the exception leaves this helper, so no
  // partial plaintext is returned.
  static Bytes Decrypt(const Bytes& stream) {
    Cipher cipher(Cipher::Operation::Decrypt);
    Bytes out = cipher.Update(stream);
    const Bytes last = cipher.Finalize();
    out.insert(out.end(), last.begin(), last.end());
    return out;
  }

  // Encrypts in a child, so that this process has derived no key yet when it forks again.
  Bytes EncryptInChild(const Bytes& plain) {
    // The child has its own copy of memory, so the stream can only come back through a file.
    const std::string out = folder_ / "child-stream";
    EXPECT_EQ(mvktest::RunInChild([&] {
                const Bytes stream = Encrypt(plain);
                mvkfl::test::WriteAll(out, std::string(stream.begin(), stream.end()));
                return 0;
              }),
              0);
    const std::string text = mvkfl::test::ReadAll(out);
    return {text.begin(), text.end()};
  }

  mvkfl::test::TempFolder folder_;
};

// Makes a repeatable pattern: Range(3) is 7, 38, 69, and index 9 gives 286, which the cast wraps
// to 30. As 31 is odd, the first 256 bytes all differ, so a swapped or lost block shows up in a
// comparison.
Bytes Range(size_t count) {
  Bytes bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(i * 31 + 7);
  return bytes;
}

}  // namespace

TEST_F(CipherTest, StreamLayoutAndRoundTrips) {
  // Nothing but nonce and tag for an empty stream.
  {
    Cipher cipher(Cipher::Operation::Encrypt);
    // Even an empty Update emits the 12-byte nonce, so the first output of an encrypting cipher is
    // never empty.
    EXPECT_EQ(cipher.Update({}).size(), 12u);
    EXPECT_EQ(cipher.Finalize().size(), 16u);
  }
  // 20 bytes: the nonce and one block now, four bytes and the tag at the end.
  Cipher cipher(Cipher::Operation::Encrypt);
  const Bytes plain = Range(20);
  Bytes stream = cipher.Update(plain);
  // 28 is 12 bytes of nonce plus one 16-byte block. The other 4 plaintext bytes wait for Finalize,
  // which returns 4 + 16 = 20, so the whole stream has 48 bytes.
  EXPECT_EQ(stream.size(), 28u);
  const Bytes last = cipher.Finalize();
  EXPECT_EQ(last.size(), 20u);
  stream.insert(stream.end(), last.begin(), last.end());
  EXPECT_EQ(Decrypt(stream), plain);

  // Fresh nonces: the same plaintext twice gives two streams that both decrypt.
  const Bytes again = Encrypt(plain);
  EXPECT_NE(again, stream);
  EXPECT_EQ(Decrypt(again), plain);

  // Any piece sizes give the same stream format.
  const Bytes big = Range(1000);
  Cipher pieces(Cipher::Operation::Encrypt);
  Bytes split;
  // The step runs 1, 4, 13, 3, 10, 31 and so on, between 1 and 37, so pieces fall short of,
  // straddle and exceed a 16-byte block. The position advances by the old step before the next one
  // is computed.
  for (size_t at = 0, step = 1; at < big.size(); at += step, step = step * 3 % 37 + 1) {
    // The minimum clips the last piece, whose end could otherwise lie beyond the buffer.
    const Bytes piece(big.begin() + at, big.begin() + std::min(big.size(), at + step));
    const Bytes out = pieces.Update(piece);
    split.insert(split.end(), out.begin(), out.end());
  }
  const Bytes end = pieces.Finalize();
  split.insert(split.end(), end.begin(), end.end());
  EXPECT_EQ(split.size(), 1000u + 28u);
  EXPECT_EQ(Decrypt(split), big);
}

// The decrypting side can't know which bytes are the tag until the stream ends, so it must keep
// the latest 16 back. The first block can come out after 12 + 16 + 16 = 44 bytes. The stream here
// has 12 + 48 + 16 = 76 bytes, and what arrives from byte 44 on is checked only as a whole.
TEST_F(CipherTest, DecryptionOneByteAtATimeHoldsBackTheTag) {
  const Bytes plain = Range(48);
  const Bytes stream = Encrypt(plain);
  Cipher cipher(Cipher::Operation::Decrypt);
  Bytes out;
  for (size_t i = 0; i < stream.size(); ++i) {
    const Bytes piece = cipher.Update({stream[i]});
    if (i + 1 < 44) {
      EXPECT_TRUE(piece.empty()) << "after " << i + 1 << " bytes";
    }
    out.insert(out.end(), piece.begin(), piece.end());
  }
  const Bytes last = cipher.Finalize();
  out.insert(out.end(), last.begin(), last.end());
  EXPECT_EQ(out, plain);
}

TEST_F(CipherTest, RefusedStreams) {
  const Bytes stream = Encrypt(Range(28));
  {
    Cipher cipher(Cipher::Operation::Decrypt);
    // 27 bytes are one fewer than the 28 of nonce and tag, the shortest possible stream. Update
    // accepts them, since more could follow, and only Finalize can refuse.
    cipher.Update(Bytes(stream.begin(), stream.begin() + 27));
    EXPECT_EQ(ErrorOf<std::runtime_error>([&] { cipher.Finalize(); }), "Malformed decryption data");
  }
  Bytes changed = stream;
  // The last byte belongs to the tag, so the ciphertext is intact and only authentication fails.
  // C000A002 is STATUS_AUTH_TAG_MISMATCH.
  changed.back() ^= 0x01;
  EXPECT_EQ(ErrorOf<std::runtime_error>([&] { Decrypt(changed); }), "Failed to decrypt data : C000A002");
  EXPECT_EQ(ErrorOf<std::runtime_error>([] { Cipher(static_cast<Cipher::Operation>(2)); }),
            "Unsupported cipher operation");
}

// Streams of whole blocks end with a last call of nothing: its tag is made and checked all the
// same. OpenSSL, given the process's key, checks both directions.
TEST_F(CipherTest, WholeBlockStreamsAgainstOpenSsl) {
  const Bytes key = detail::GetCipherKey();
  for (const size_t size : {16u, 32u, 48u}) {
    const Bytes plain = Range(size);
    const Bytes stream = Encrypt(plain);
    ASSERT_EQ(stream.size(), size + 28);
    Bytes back(size);
    int n = 0, tail = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), stream.data());
    EVP_DecryptUpdate(ctx, back.data(), &n, stream.data() + 12, static_cast<int>(size));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(stream.data() + 12 + size));
    EXPECT_EQ(EVP_DecryptFinal_ex(ctx, back.data() + n, &tail), 1) << size << ": the tag is OpenSSL's";
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(back, plain);

    // OpenSSL's stream decrypts; the same stream with a changed byte or tag does not.
    Bytes theirs(12, 0x21);
    theirs.resize(12 + size + 16);
    ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), theirs.data());
    EVP_EncryptUpdate(ctx, theirs.data() + 12, &n, plain.data(), static_cast<int>(size));
    EVP_EncryptFinal_ex(ctx, theirs.data() + 12 + n, &tail);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, theirs.data() + 12 + size);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(Decrypt(theirs), plain) << size;
    for (const size_t at : {size_t{12}, 12 + size - 1, 12 + size, theirs.size() - 1}) {
      Bytes forged = theirs;
      forged[at] ^= 0x80;
      EXPECT_EQ(ErrorOf<std::runtime_error>([&] { Decrypt(forged); }), "Failed to decrypt data : C000A002")
          << size << " at " << at;
    }
  }
}

// A cipher serves one stream: after its last call it is only destroyed.
TEST_F(CipherTest, NothingAfterTheLastCall) {
  Cipher encrypt(Cipher::Operation::Encrypt);
  const Bytes stream = encrypt.Update(Range(20));
  const Bytes last = encrypt.Finalize();
  EXPECT_EQ(ErrorOf<std::runtime_error>([&] { encrypt.Update(Range(20)); }), "Failed to encrypt data : C0000008");
  EXPECT_EQ(ErrorOf<std::runtime_error>([&] { encrypt.Finalize(); }), "Failed to encrypt data : C0000008");
  Bytes whole = stream;
  whole.insert(whole.end(), last.begin(), last.end());
  Cipher decrypt(Cipher::Operation::Decrypt);
  decrypt.Update(whole);
  decrypt.Finalize();
  EXPECT_EQ(ErrorOf<std::runtime_error>([&] { decrypt.Update(whole); }), "Failed to decrypt data : C0000008");
  EXPECT_EQ(ErrorOf<std::runtime_error>([&] { decrypt.Finalize(); }), "Failed to decrypt data : C0000008");
}

TEST_F(CipherTest, KeyFileIsMadeOnceAndLoadedAfterwards) {
  // This must be the first cipher in the process, because a key derived earlier would leave no
  // file for the stat below.
  const Bytes stream = Encrypt(Range(5));
  struct stat st {};
  ASSERT_EQ(::stat(KeyFile().c_str(), &st), 0);
  // The mask drops the file type bits. Only the owner may read and write the key file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string blob = mvkfl::test::ReadAll(KeyFile());
  // A new path changes nothing once the key was derived.
  mvkfl::crypto::SetKeyStoragePath(folder_ / "other.bin");
  EXPECT_EQ(Decrypt(stream), Range(5));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "other.bin"));
  // A new process loads the same key material from the file.
  EXPECT_EQ(mvktest::RunInChild([&] {
              mvkfl::crypto::SetKeyStoragePath(KeyFile());
              // The forked child inherits the key the parent already derived, so GetCipherKey
              // returns that one while DeriveCipherKey computes it anew from the file. Their
              // equality shows that the file alone reproduces the key.
              return detail::LoadOrCreateKeyMaterial().size() == 64 && detail::DeriveCipherKey() == detail::GetCipherKey() &&
                             mvkfl::test::ReadAll(KeyFile()) == blob
                         ? 0
                         : 1;
            }),
            0);
  EXPECT_EQ(mvkfl::test::ReadAll(KeyFile()), blob);
  // Nothing beside the key file stays behind.
  size_t entries = 0;
  // Each comparison adds 0 or 1, so every entry but "state" counts. A leftover temporary file
  // would raise the sum to 2.
  for (const auto& entry : std::filesystem::directory_iterator(folder_.path())) entries += entry.path() != folder_ / "state";
  EXPECT_EQ(entries, 1u);
}

TEST_F(CipherTest, KeyFileCases) {
  // Each case runs in a process of its own: the key is derived once per process.
  auto construct = [&](const std::function<void()>& prepare) {
    std::string error = "<none>";
    const int code = mvktest::RunInChild([&] {
      prepare();
      try {
        Cipher cipher(Cipher::Operation::Encrypt);
      } catch (const std::exception& e) {
        mvkfl::test::WriteAll(folder_ / "error.txt", e.what());
        return 1;
      }
      return 0;
    });
    if (code == 1) error = mvkfl::test::ReadAll(folder_ / "error.txt");
    return error;
  };

  // An empty key file is replaced by a new one.
  mvkfl::test::WriteAll(KeyFile(), "");
  EXPECT_EQ(construct([] {}), "<none>");
  EXPECT_EQ(detail::LoadKeyMaterial(KeyFile())->size(), 64u);

  // A blob that unprotects to 63 bytes is overwritten with new key material.
  const Bytes short_blob = detail::ProtectData(Bytes(63, 1));
  mvkfl::test::WriteAll(KeyFile(), std::string(short_blob.begin(), short_blob.end()));
  EXPECT_EQ(construct([] {}), "<none>");
  EXPECT_EQ(detail::LoadKeyMaterial(KeyFile())->size(), 64u);

  // A blob that DPAPI refuses is kept, and no cipher can be made.
  mvkfl::test::WriteAll(KeyFile(), "not a protected blob at all, but long enough to look like one");
  EXPECT_EQ(construct([] {}), "Failed to unprotect data, failed integrity check");
  // Overwriting the file would make every stream encrypted under the old key unreadable, so the
  // content must be unchanged.
  EXPECT_EQ(mvkfl::test::ReadAll(KeyFile()), "not a protected blob at all, but long enough to look like one");

  // No path: nothing can be loaded or made (the restricted file's own failure, unwrapped).
  EXPECT_EQ(construct([] { mvkfl::crypto::SetKeyStoragePath(""); }), "'CreateFileW' failed with error code: 00000003");
  // The global function must reach the same setting: had it not, the child would still use
  // KeyFile() and report another error.
  EXPECT_EQ(construct([] { ::SetKeyStoragePath(""); }), "'CreateFileW' failed with error code: 00000003");
  // A missing folder fails in the restricted file's creation.
  EXPECT_EQ(construct([&] { mvkfl::crypto::SetKeyStoragePath(folder_ / "missing/key.bin"); }), "'CreateFileW' failed with error code: 00000003");

  // A link at the key file's name is not followed: neither read nor replaced.
  const std::string real = folder_ / "real.bin";
  const Bytes good = detail::ProtectData(Bytes(64, 7));
  mvkfl::test::WriteAll(real, std::string(good.begin(), good.end()));
  // The name has to be free, as create_symlink fails on an existing entry.
  std::filesystem::remove(KeyFile());
  std::filesystem::create_symlink(real, KeyFile());
  EXPECT_EQ(construct([] {}), "Unable to open the key file for reading: '" + KeyFile() + "'");
  EXPECT_TRUE(std::filesystem::is_symlink(KeyFile()));
  EXPECT_EQ(mvkfl::test::ReadAll(real), std::string(good.begin(), good.end()));
}

TEST_F(CipherTest, UnreadableKeyFileIsKeptNotReplaced) {
  const Bytes stream = EncryptInChild(Range(9));
  const std::string blob = mvkfl::test::ReadAll(KeyFile());
  std::string error;
  const int code = mvktest::RunInChild([&] {
    // Root reads files whatever their mode, so as root the child switches to another user, whom
    // mode 0600 shuts out. Otherwise removing all permission bits is enough. The exit codes 10, 11
    // and 12 tell a failed setup from a wrong error text.
    if (::geteuid() == 0) {
      if (!mvktest::BecomeOtherUser()) return 10;
    } else if (::chmod(KeyFile().c_str(), 0) != 0) {
      return 11;
    }
    mvkfl::crypto::SetKeyStoragePath(KeyFile());
    const std::string text = ErrorOf<std::runtime_error>([] { Cipher cipher(Cipher::Operation::Decrypt); });
    return text == "Unable to open the key file for reading: '" + KeyFile() + "'" ? 0 : 12;
  });
  ::chmod(KeyFile().c_str(), 0600);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(mvkfl::test::ReadAll(KeyFile()), blob);
  // The parent has derived no key before this line, so it loads the preserved file, and success
  // proves that the old key is still in it.
  EXPECT_EQ(Decrypt(stream), Range(9));
}

TEST_F(CipherTest, AnotherUserCannotUnprotectTheKeyFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the check as a second user";
  EncryptInChild(Range(3));
  // Readable to the other user, so that DPAPI itself decides.
  ASSERT_EQ(::chmod(KeyFile().c_str(), 0644), 0);
  const std::string home = folder_ / "home";
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  // The second user needs a home it owns, since mode 0700 would otherwise keep it out.
  ASSERT_EQ(::chown(home.c_str(), mvktest::kOtherUid, mvktest::kOtherUid), 0);
  const int code = mvktest::RunInChild([&] {
    if (!mvktest::BecomeOtherUser()) return 10;
    ::setenv("HOME", home.c_str(), 1);
    mvkfl::crypto::SetKeyStoragePath(KeyFile());
    const std::string text = ErrorOf<std::runtime_error>([] { Cipher cipher(Cipher::Operation::Decrypt); });
    // 8009000B is NTE_BAD_KEY_STATE. The text differs from the integrity error for a garbage blob,
    // so the test tells a foreign user from a damaged file.
    return text == "Failed to unprotect data : 8009000B" ? 0 : 12;
  });
  EXPECT_EQ(code, 0);
}

// Processes that start together with no key file, or with one that must be replaced, end with
// one key material: every stream any of them wrote decrypts in a later process.
TEST_F(CipherTest, ProcessesStartingTogetherShareOneKey) {
  constexpr int kWriters = 16;
  const Bytes short_blob = detail::ProtectData(Bytes(63, 1));
  for (const bool refused : {false, true}) {
    std::filesystem::remove(KeyFile());
    if (refused) mvkfl::test::WriteAll(KeyFile(), std::string(short_blob.begin(), short_blob.end()));
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kWriters; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(gate[1]);
        char go;
        if (::read(gate[0], &go, 1) != 0) ::_exit(3);
        try {
          const Bytes stream = Encrypt(Range(100 + i));
          mvkfl::test::WriteAll(folder_ / ("out" + std::to_string(i)), std::string(stream.begin(), stream.end()));
        } catch (...) {
          ::_exit(2);
        }
        ::_exit(0);
      }
      children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);  // every child starts now
    for (const pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const int failures = mvktest::RunInChild([&] {
      int bad = 0;
      for (int i = 0; i < kWriters; ++i) {
        const std::string text = mvkfl::test::ReadAll(folder_ / ("out" + std::to_string(i)));
        try {
          bad += Decrypt(Bytes(text.begin(), text.end())) != Range(100 + i);
        } catch (const std::exception&) {
          ++bad;
        }
      }
      return bad;
    });
    EXPECT_EQ(failures, 0) << (refused ? "a refused key file replaced" : "no key file") << " by " << kWriters;
    size_t entries = 0;  // no temporary file stays behind
    for (const auto& entry : std::filesystem::directory_iterator(folder_.path()))
      entries += entry.path().filename().string().rfind(".mvk.", 0) == 0;
    EXPECT_EQ(entries, 0u);
  }
}

// A key file that could not be written whole never takes the key file's name.
TEST_F(CipherTest, KeyFileThatFailedToWriteIsNotPublished) {
  const std::string error = ErrorOf<std::runtime_error>([&] {
    mvktest::RunInChild([&] {
      ::signal(SIGXFSZ, SIG_IGN);
      detail::ProtectData(Bytes(1));  // the user's master key exists before the limit
      struct rlimit limit {};
      ::getrlimit(RLIMIT_FSIZE, &limit);
      const rlim_t before = limit.rlim_cur;
      limit.rlim_cur = 8;  // the blob is larger: its write fails
      ::setrlimit(RLIMIT_FSIZE, &limit);
      std::string text = "<none>";
      try {
        Cipher cipher(Cipher::Operation::Encrypt);
      } catch (const std::exception& e) {
        text = e.what();
      }
      limit.rlim_cur = before;
      ::setrlimit(RLIMIT_FSIZE, &limit);
      mvkfl::test::WriteAll(folder_ / "error.txt", text);
      return 0;
    });
    throw std::runtime_error(mvkfl::test::ReadAll(folder_ / "error.txt"));
  });
  EXPECT_EQ(error, "Failed to persist random key : the key file could not be written to the disk");
  EXPECT_FALSE(std::filesystem::exists(KeyFile()));
}

TEST(Fips, EnableReportsTheSystemMode) {
  EXPECT_EQ(mvkfl::crypto::EnableFIPS(), mvkfl::crypto::IsFIPSEnabled());
  // Searching backwards from position 0 examines only the first character, so "1\n" gives true and
  // "0\n" gives false.
  EXPECT_EQ(mvkfl::crypto::IsFIPSEnabled(), mvkfl::test::ReadAll("/proc/sys/crypto/fips_enabled").rfind('1', 0) == 0);
}
