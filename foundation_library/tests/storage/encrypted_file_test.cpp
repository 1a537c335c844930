/*
 * Tests write files through EncryptStream, read them back through DecryptStream and compare
 * contents, sizes, raw bytes and error texts. The fixture gives each test a temporary folder
 * holding both the key file and the data files, and drops the process-wide key first, so a key
 * file must be in place before the first stream needs it. The damage tests take a good file apart,
 * change one field or byte and put it back. Tests that kill a writer or change user ids do so in a
 * child process and examine the folder from the parent. The last test covers OFStream alone and
 * needs no key.
 */
#include <gtest/gtest.h>
#include <mvkfl/crypto/cipher.h>
#include <mvkfl/crypto/digest.h>
#include <mvkfl/storage/decrypt_stream.h>
#include <mvkfl/storage/encrypt_stream.h>
#include <mvkfl/storage/file_metadata.h>
#include <mvkfl/storage/ofstream.h>
#include <mvkfl/util/exception.h>
#include <mvkfl/testing/reset.h>
#include <mvktest/child.h>
#include <mvktest/error_of.h>

#include <openssl/evp.h>

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "../temp_folder.h"

using mvkfl::storage::DecryptStream;
using mvkfl::storage::EncryptStream;
using mvkfl::storage::FileMetadata;
using mvkfl::test::ReadAll;
using mvkfl::test::WriteAll;
using mvktest::ErrorOf;
using Bytes = std::vector<unsigned char>;

namespace {

class EncryptedFileTest : public ::testing::Test {
 protected:
  // The derived key is process-wide: each test derives its own from its own key file.
  void SetUp() override {
    mvkfl::test_hooks::ResetCipherKey();
    mvkfl::crypto::SetKeyStoragePath(folder_ / "key.bin");
  }

  // Closes the stream before returning, so the file is complete under its name when the caller
  // reads it. The returned path lets a test write and read in one expression.
  std::string Write(const std::string& name, const std::string& plain) {
    const std::string path = folder_ / name;
    EncryptStream out(path);
    out.write(plain.data(), static_cast<int64_t>(plain.size()));
    out.close();
    return path;
  }

  // Reads the whole plaintext in reads of the given size.
  static std::string ReadBack(const std::string& path, int64_t step) {
    DecryptStream in(path);
    std::string text;
    std::vector<char> buffer(static_cast<size_t>(step));
    for (;;) {
      in.read(buffer.data(), step);
      // Covers plaintext that ends exactly on a read boundary, and the empty file: a read that
      // delivers nothing adds nothing and ends the loop.
      if (in.gcount() == 0) break;
      text.append(buffer.data(), static_cast<size_t>(in.gcount()));
      // Tested only after the append, because a short read delivers bytes and fails the stream in
      // the same call. 43 bytes in reads of 16 arrive as 16, 16 and 11; testing first would lose
      // the 11.
      if (!in) break;
    }
    return text;
  }

  // Parses the last kSize bytes, 53 in this format. The file must be at least that long, or the
  // offset would wrap below zero.
  static FileMetadata Trailer(const std::string& file) {
    std::array<unsigned char, FileMetadata::kSize> bytes{};
    std::memcpy(bytes.data(), file.data() + file.size() - FileMetadata::kSize, FileMetadata::kSize);
    return FileMetadata::Parse(bytes);
  }

  // Overwrites the trailer in place and leaves the size alone. The digest covers only the bytes
  // before itself, so it still matches and the edited field is what the reader meets.
  static void PutTrailer(std::string& file, const FileMetadata& trailer) {
    const auto bytes = trailer.Serialize();
    std::memcpy(file.data() + file.size() - FileMetadata::kSize, bytes.data(), bytes.size());
  }

  mvkfl::test::TempFolder folder_;
};

// One-shot OpenSSL digest, independent of the library's own digest code. The buffer starts at the
// largest size OpenSSL can return and shrinks to the real one, 16 bytes for MD5.
Bytes Evp(const EVP_MD* md, const unsigned char* data, size_t size) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EVP_Digest(data, size, out.data(), &length, md, nullptr);
  out.resize(length);
  return out;
}

// Repeatable pseudo-random bytes: equal sizes give equal text, so a test can call this again for
// the expected content instead of keeping a copy.
std::string Pattern(size_t size) {
  std::string text(size, '\0');
  // The seed must not be zero: shifts and xors of zero stay zero, and the whole text would be zero
  // bytes.
  uint32_t x = 2463534242u;
  for (char& c : text) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return text;
}

}  // namespace

// The file format checked byte for byte against OpenSSL with known key material.
TEST_F(EncryptedFileTest, FormatOfThreeBytesAgainstAnIndependentComputation) {
  // Known material 00 to 3F. The derivation below uses bytes 32 to 63 as the password and bytes 0
  // to 31 as the salt.
  Bytes material(64);
  for (size_t i = 0; i < material.size(); ++i) material[i] = static_cast<unsigned char>(i);
  const Bytes blob = mvkfl::crypto::detail::ProtectData(material);
  // Must happen before the first Write: the stream then derives its key from this file, and the
  // test can derive the same one.
  WriteAll(folder_ / "key.bin", std::string(blob.begin(), blob.end()));

  const std::string file = ReadAll(Write("abc.enc", "abc"));
  // 12 nonce + 3 ciphertext + 16 tag + 16 digest + 53 trailer = 100. This is an ASSERT because the
  // code below indexes up to byte 99.
  ASSERT_EQ(file.size(), 100u);
  const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());

  unsigned char key[32];
  ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(material.data() + 32), 32, material.data(), 32, 10000,
                              EVP_sha512(), 32, key),
            1);
  // Two fixed bytes pin the derivation itself, so a change of material, rounds or hash shows here
  // before it shows as a ciphertext mismatch.
  EXPECT_EQ(key[0], 0x6B);
  EXPECT_EQ(key[31], 0x1F);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  unsigned char expected[19];
  int n = 0, tail = 0;
  // GCM takes a 12-byte nonce by default, so only bytes 0 to 11 of the file are read here.
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, bytes);  // the file's own nonce
  EVP_EncryptUpdate(ctx, expected, &n, reinterpret_cast<const unsigned char*>("abc"), 3);
  // GCM has no padding, so this writes nothing and n stays 3. It still has to run, because the tag
  // can be fetched only after the final call.
  EVP_EncryptFinal_ex(ctx, expected + n, &tail);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, expected + 3);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(Bytes(bytes + 12, bytes + 31), Bytes(expected, expected + 19));
  // The digest covers nonce, ciphertext and tag, bytes 0 to 30, and is stored right after them in
  // bytes 31 to 46.
  EXPECT_EQ(Bytes(bytes + 31, bytes + 47), Evp(EVP_md5(), bytes, 31));
  // The trailer's numbers are little endian: 564B0102 is 0x02014B56, the signature named in the
  // mismatch message of DamagedFiles; 03 is the plaintext length; 1F is 31 = 12 + 3 + 16.
  const std::string rest =
      "4D564B0506" "564B0102" "0100" "01" "01" "0300000000000000" "0000000000000000" "1F00000000000000"
      "1F00000000000000" "1000" "000000000000";
  EXPECT_EQ(mvkfl::crypto::digest::ToHex(Bytes(bytes + 47, bytes + 100)), rest);

  DecryptStream in(folder_ / "abc.enc");
  EXPECT_EQ(in.Size(), 3u);
  char buffer[10];
  in.read(buffer, 10);
  EXPECT_EQ(in.gcount(), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  EXPECT_FALSE(in);
  // The buffer was not initialised, so this zero has to come from the short read itself.
  EXPECT_EQ(buffer[3], '\0');
}

TEST_F(EncryptedFileTest, EmptyAndPlainFiles) {
  { EncryptStream out(folder_ / "empty.enc"); }
  // A stream closed without a write leaves zero bytes, with no nonce, tag or trailer, and the
  // reader accepts that as an empty text.
  EXPECT_EQ(std::filesystem::file_size(folder_ / "empty.enc"), 0u);
  DecryptStream empty(folder_ / "empty.enc");
  EXPECT_EQ(empty.Size(), 0u);
  char buffer[4] = {1, 1, 1, 1};
  empty.read(buffer, 4);
  EXPECT_EQ(empty.gcount(), 0);

  WriteAll(folder_ / "plain.txt", "0123456789");
  DecryptStream plain(folder_ / "plain.txt");
  EXPECT_EQ(plain.Size(), 10u);
  std::vector<int64_t> counts;
  for (int i = 0; i < 3; ++i) {
    plain.read(buffer, 4);
    counts.push_back(plain.gcount());
  }
  // Ten bytes in reads of four: the third read is short and fails the stream, yet reports its 2
  // bytes.
  EXPECT_EQ(counts, (std::vector<int64_t>{4, 4, 2}));
  plain.read(buffer, 0);
  EXPECT_EQ(plain.gcount(), 2);  // a read of nothing changes nothing
  // Reset has to clear the failure left by the short read as well as go back to the start, or the
  // next read would give nothing.
  plain.Reset();
  plain.read(buffer, 4);
  EXPECT_EQ(std::string(buffer, 4), "0123");

  // A marker 290 bytes before the end lies outside the window: the file is plain.
  std::string far = Pattern(300);
  // The same five bytes a real trailer begins with, 4D564B0506, so only their distance from the
  // end keeps this file from being taken for an encrypted one.
  std::memcpy(far.data() + 10, "MVK\x05\x06", 5);
  WriteAll(folder_ / "far.bin", far);
  EXPECT_EQ(DecryptStream(folder_ / "far.bin").Size(), 300u);
  EXPECT_EQ(ReadBack(folder_ / "far.bin", 64), far);
}

TEST_F(EncryptedFileTest, RoundTripsInOddReadSizes) {
  const std::string small = "The quick brown fox jumps over the lazy dog";
  const std::string path = Write("small.enc", small);
  // Reads smaller than what the cipher's last call gives back still end the stream once.
  for (const int64_t step : {1, 3, 7, 16, 17, 4096, 5000}) EXPECT_EQ(ReadBack(path, step), small) << step;

  // 64 MiB plus an uneven rest, 67121209 bytes, so neither the total nor the pieces below line up
  // with 16-byte blocks.
  const std::string big = Pattern(64 * 1024 * 1024 + 12345);
  {
    EncryptStream out(folder_ / "big.enc");
    // 67 pieces of 1000003 bytes and a last one of 121008; std::min keeps the last write inside
    // the text.
    for (size_t at = 0; at < big.size(); at += 1000003)
      out.write(big.data() + at, static_cast<int64_t>(std::min<size_t>(1000003, big.size() - at)));
  }
  // The overhead does not grow with the content: 12 + 16 + 16 + 53 = 97.
  EXPECT_EQ(std::filesystem::file_size(folder_ / "big.enc"), big.size() + 97);
  // Compared with == inside EXPECT_TRUE, since EXPECT_EQ would print both 64 MiB texts on failure.
  for (const int64_t step : {65537, 4093}) EXPECT_TRUE(ReadBack(folder_ / "big.enc", step) == big) << step;

  DecryptStream in(folder_ / "big.enc");
  std::vector<char> head(100);
  in.read(head.data(), 100);
  // Reset in the middle of an encrypted file must restart the decryption too, not only the file
  // position, or the second 100 bytes would differ.
  in.Reset();
  std::vector<char> again(100);
  in.read(again.data(), 100);
  EXPECT_EQ(head, again);
  EXPECT_EQ(std::string(head.data(), 100), big.substr(0, 100));
}

TEST_F(EncryptedFileTest, DamagedFiles) {
  // 24 bytes of text make a file of 121: data in bytes 0 to 51, digest in 52 to 67, trailer in 68
  // to 120. The offsets below rest on this.
  const std::string path = Write("data.enc", "some secret text to keep");
  const std::string good = ReadAll(path);
  // Only constructs the reader, so an error returned here was raised before any read.
  auto open = [&](const std::string& content) {
    WriteAll(folder_ / "bad.enc", content);
    return ErrorOf<mvkfl::util::Exception>([&] { DecryptStream in(folder_ / "bad.enc"); });
  };

  std::string changed = good;
  // Byte 20 lies behind the 12-byte nonce, so this flips one bit of the ciphertext.
  changed[20] ^= 0x01;
  // rfind with position 0 tests for a prefix; the two digests that follow in the message are not
  // compared.
  EXPECT_EQ(open(changed).rfind("DecryptStream detected digest inconsistency: expected ", 0), 0u);

  // The digest rewritten to match: the tag catches the change at the end of reading.
  const Bytes sum = Evp(EVP_md5(), reinterpret_cast<const unsigned char*>(changed.data()), good.size() - 69);
  // 69 = 16 digest + 53 trailer, so the new digest lands at byte 52, where the old one was.
  std::memcpy(changed.data() + good.size() - 69, sum.data(), 16);
  WriteAll(folder_ / "bad.enc", changed);
  // Built outside ErrorOf because it has to succeed: with a matching digest the change comes to
  // light only while reading.
  DecryptStream tampered(folder_ / "bad.enc");
  char buffer[64];
  EXPECT_EQ(ErrorOf<std::runtime_error>([&] { tampered.read(buffer, 64); }), "Failed to decrypt data : C000A002");

  FileMetadata trailer = Trailer(good);
  // Reused by the cases below. PutTrailer replaces the whole trailer, and each case starts from
  // the good one, so no earlier change carries over.
  std::string edited = good;
  trailer.cipherType = 2;
  PutTrailer(edited, trailer);
  EXPECT_EQ(open(edited), "DecryptStream passed incompatible cipher: 2");
  trailer = Trailer(good);
  trailer.digestType = 7;
  PutTrailer(edited, trailer);
  EXPECT_EQ(open(edited), "Storage recieved unsupported DigestType: 7");
  trailer = Trailer(good);
  trailer.magic = 0x12345;
  PutTrailer(edited, trailer);
  EXPECT_EQ(open(edited), "Decrypt stream signature mismatch - potential corruption: expected 2014b56 != 12345");

  // A plaintext length that is not the data length's gives no stream with a wrong size.
  for (const uint64_t plain : {uint64_t{0}, uint64_t{23}, uint64_t{1} << 63}) {
    trailer = Trailer(good);
    trailer.plaintextLength = plain;
    PutTrailer(edited, trailer);
    EXPECT_EQ(open(edited), "DecryptStream detected length inconsistency: plaintext length " + std::to_string(plain) +
                                " != data length 52 - 28");
  }
  trailer = Trailer(good);
  // Type 0 gets past the digest check, which would otherwise fail first because the data length
  // below changes the range it covers.
  trailer.digestType = 0;
  // Less than the 28 bytes of nonce and tag: 20 - 28 would wrap around in unsigned arithmetic, so
  // the reader must refuse it even with a plaintext length of 0.
  trailer.dataLength = 20;
  trailer.plaintextLength = 0;
  PutTrailer(edited, trailer);
  EXPECT_EQ(open(edited).rfind("DecryptStream detected length inconsistency: ", 0), 0u);

  // A data length past the end: reading ends at the end of the file instead of waiting.
  trailer = Trailer(good);
  trailer.digestType = 0;
  trailer.dataLength = 1 << 20;
  // Kept consistent, 1048576 - 28 = 1048548, so the length check passes and the reader really runs
  // into the end of a 121-byte file.
  trailer.plaintextLength = trailer.dataLength - 28;
  PutTrailer(edited, trailer);
  WriteAll(folder_ / "long.enc", edited);
  DecryptStream longer(folder_ / "long.enc");
  EXPECT_EQ(ErrorOf<std::runtime_error>([&] {
              // The limit ends the test with a mismatch if the reader keeps succeeding without
              // reaching an error.
              for (int i = 0; i < 100 && longer; ++i) longer.read(buffer, 64);
            }),
            "Failed to decrypt data : C000A002");
}

// Ciphertext changed and its digest recomputed (the digest is no MAC): no read delivers the last
// of the plaintext before the tag is checked, whatever the read sizes.
TEST_F(EncryptedFileTest, ForgedCiphertextNeverReadsBackWithSuccess) {
  for (const size_t size : {16u, 32u, 4096u}) {
    const std::string path = Write("forged.enc", Pattern(size));
    std::string file = ReadAll(path);
    // For 16 bytes of text this is byte 27, the last one before the tag.
    file[12 + size - 1] ^= 0x01;  // the last ciphertext byte
    // size + 28 is nonce, ciphertext and tag; for 16 bytes the digest covers bytes 0 to 43 and is
    // stored from 44.
    const Bytes sum = Evp(EVP_md5(), reinterpret_cast<const unsigned char*>(file.data()), size + 28);
    std::memcpy(file.data() + size + 28, sum.data(), 16);
    WriteAll(path, file);
    // A read of exactly the size matters most: a caller who knows the size has no reason to read
    // again, so that very read must fail.
    for (const int64_t step : {int64_t(size), int64_t(size) + 1, int64_t{7}, int64_t{16}}) {
      DecryptStream in(path);
      ASSERT_EQ(in.Size(), size);
      std::vector<char> buffer(static_cast<size_t>(step));
      int64_t total = 0;
      const std::string error = ErrorOf<std::runtime_error>([&] {
        for (int i = 0; i < 10000 && in; ++i) {
          in.read(buffer.data(), step);
          // Not reached by the read that throws, so total counts only what successful reads
          // delivered. 16 bytes in reads of 7 can reach 14 but not 16.
          total += in.gcount();
        }
      });
      EXPECT_EQ(error, "Failed to decrypt data : C000A002") << size << " in reads of " << step;
      EXPECT_LT(total, int64_t(size)) << size << " in reads of " << step;
    }
  }
  // Intact files of whole blocks read back exactly in the same read sizes.
  for (const size_t size : {16u, 32u, 4096u}) {
    const std::string path = Write("whole.enc", Pattern(size));
    for (const int64_t step : {int64_t(size), int64_t(size) + 1, int64_t{7}})
      EXPECT_EQ(ReadBack(path, step), Pattern(size)) << size << " in reads of " << step;
  }
}

// A write that fails or throws leaves the previous file: nothing partial takes its name.
TEST_F(EncryptedFileTest, FailedWritesPublishNothing) {
  const std::string path = Write("kept.enc", "the previous content");
  {
    EncryptStream out(path);
    out.write("new", 3);
    // Has to be refused on the length alone, as the literal holds just two bytes. 1 << 33 is the
    // 8589934592 in the message.
    EXPECT_EQ(ErrorOf<std::runtime_error>([&] { out.write("x", int64_t{1} << 33); }),
              "Provided buffer is too large : 8589934592");
    EXPECT_FALSE(out);
    // An explicit close after a failed write must not publish the three bytes accepted earlier.
    out.close();
  }
  EXPECT_EQ(ReadBack(path, 100), "the previous content");
  {
    EncryptStream out(path);
    out.write("new", 3);
    // A negative length only fails the stream, without an exception; leaving the scope must then
    // discard the file as well.
    out.write("x", -1);
    EXPECT_FALSE(out);
  }
  EXPECT_EQ(ReadBack(path, 100), "the previous content");
  // An exception that leaves the writer's scope discards what it wrote.
  EXPECT_THROW(
      {
        EncryptStream out(path);
        out.write("new content", 11);
        throw std::logic_error("the caller failed");
      },
      std::logic_error);
  EXPECT_EQ(ReadBack(path, 100), "the previous content");
  // A stream made while another exception unwinds still finishes when it is done.
  struct Unwinding {
    std::string path;
    // The stream is made and destroyed with one exception already in flight. The mere presence of
    // an exception must therefore not discard the content, only one that began after the stream
    // was made.
    ~Unwinding() {
      EncryptStream out(path);
      out.write("written while unwinding", 23);
    }
  };
  EXPECT_THROW(
      {
        Unwinding guard{path};
        throw std::logic_error("unwind");
      },
      std::logic_error);
  EXPECT_EQ(ReadBack(path, 100), "written while unwinding");
  // Temporary files carry the prefix .mvk.; neither the discarded writes nor the finished ones may
  // leave one behind.
  for (const auto& entry : std::filesystem::directory_iterator(folder_.path()))
    EXPECT_NE(entry.path().filename().string().rfind(".mvk.", 0), 0u) << entry.path();
}

// Targets of the longest names a folder takes, for the file and for the key file.
TEST_F(EncryptedFileTest, LongestNames) {
  // 255 bytes is the usual limit for one name, so a temporary name built by adding to the target's
  // name would not fit.
  const std::string name(255, 'n');
  mvkfl::crypto::SetKeyStoragePath(folder_ / std::string(255, 'k'));
  // The child returns 0 for a good round trip, 1 for wrong content and 2 for an exception, so a
  // failure tells which it was.
  EXPECT_EQ(mvktest::RunInChild([&] {
              try {
                Write(name, "long names");
                return ReadBack(folder_ / name, 100) == "long names" ? 0 : 1;
              } catch (const std::exception&) {
                return 2;
              }
            }),
            0);
  EXPECT_TRUE(std::filesystem::exists(folder_ / std::string(255, 'k')));
}

// A member of the file's group who rewrites it cannot keep its owner but keeps its group.
TEST_F(EncryptedFileTest, RewriteByAGroupMemberKeepsTheGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to rewrite a file as a second user";
  constexpr gid_t kShared = 4242;
  const std::filesystem::path shared = folder_ / "shared";
  // The second user needs 0755 on the outer folder to pass through it, and 0777 here to create the
  // file that replaces the target.
  std::filesystem::create_directory(shared);
  ::chmod(folder_.path().c_str(), 0755);
  ::chmod(shared.c_str(), 0777);
  const std::string target = Write("shared/team.enc", "root's version");
  ASSERT_EQ(::chown(target.c_str(), 0, kShared), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0660), 0);
  const int code = mvktest::RunInChild([&] {
    const gid_t groups[] = {kShared};
    // The user id goes last: once root is given up, the process may no longer change its groups.
    if (::setgroups(1, groups) != 0 || ::setresgid(mvktest::kOtherUid, mvktest::kOtherUid, mvktest::kOtherUid) != 0 ||
        ::setresuid(mvktest::kOtherUid, mvktest::kOtherUid, mvktest::kOtherUid) != 0)
      return 10;
    ::setenv("HOME", shared.c_str(), 1);
    // The outer folder is writable by root only, so the member's key file has to go where the
    // member can create it.
    mvkfl::crypto::SetKeyStoragePath(shared / "member.key");
    EncryptStream out(target);
    out.write("member's version", 16);
    out.close();
    return out ? 0 : 11;
  });
  ASSERT_EQ(code, 0);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The new owner shows that the file was replaced rather than written in place; group and mode
  // have to be carried over to the new one.
  EXPECT_EQ(st.st_uid, mvktest::kOtherUid);
  EXPECT_EQ(st.st_gid, kShared);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST_F(EncryptedFileTest, WriterFailures) {
  EXPECT_EQ(ErrorOf<mvkfl::util::Exception>([&] { EncryptStream out(folder_ / "missing/x.enc"); }),
            "EncryptStream cannot write file: '" + (folder_ / "missing/x.enc") + "'");
  EncryptStream out(folder_ / "x.enc");
  // A null pointer is refused even for zero bytes. The stream stays usable after it, as the write
  // of "x" below shows.
  EXPECT_EQ(ErrorOf<mvkfl::util::Exception>([&] { out.write(nullptr, 0); }),
            "Stream encryption write called with null pointer.");
  EXPECT_EQ(ErrorOf<mvkfl::util::Exception>([&] { DecryptStream in(folder_ / "none.enc"); }),
            "DecryptStream cannot read file: '" + (folder_ / "none.enc") + "'");
  out.write("x", 1);
  out.close();
  EXPECT_FALSE(out.is_open());
  out.write("y", 1);
  EXPECT_FALSE(out);  // writes after the end go to a closed stream
  EXPECT_EQ(ReadBack(folder_ / "x.enc", 8), "x");
}

// A writer that dies midway leaves the previous file, or none, never a part that reads as plain.
TEST_F(EncryptedFileTest, WriterKilledMidwayLeavesTheOldFile) {
  const std::string old = Write("kept.enc", "the previous content");
  ::chmod(old.c_str(), 0640);
  for (const std::string name : {"kept.enc", "new.enc"}) {
    const int code = mvktest::RunInChild([&] {
      EncryptStream out(folder_ / name);
      const std::string piece = Pattern(1 << 20);
      // Five pieces of 1 MiB, so the writer is well under way when it is killed. SIGKILL runs no
      // destructor, so nothing gets cleaned up or published.
      for (int i = 0; i < 5; ++i) out.write(piece.data(), static_cast<int64_t>(piece.size()));
      ::raise(SIGKILL);
      return 0;
    });
    EXPECT_EQ(code, -1);
  }
  EXPECT_EQ(ReadBack(old, 100), "the previous content");
  EXPECT_FALSE(std::filesystem::exists(folder_ / "new.enc"));

  // The killed writers' temporary files: the next writer of the same target removes its own once
  // they are old, never a recent one (a writer may still hold it) nor another user's.
  std::vector<std::filesystem::path> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder_.path()))
    if (entry.path().filename().string().rfind(".mvk.", 0) == 0) left.push_back(entry.path());
  ASSERT_EQ(left.size(), 2u);
  // 22 characters of stem, 16 hex digits and ".tmp" make 42, whatever the length of the target's
  // name.
  for (const auto& file : left) EXPECT_LE(file.filename().string().size(), 42u);
  // Access and modification times an hour back make the files count as old without any waiting.
  const struct timespec old_times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  for (const auto& file : left) ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old_times, 0), 0);
  // The first 22 characters are shared by the temporary files of one target. Directory order is
  // not fixed, so left[0] may belong to either target; both are rewritten below, so its clean-up
  // runs in any case.
  const std::string stem = left[0].filename().string().substr(0, 22);
  const std::filesystem::path recent = folder_ / (stem + "0123456789abcdef.tmp");
  const std::filesystem::path foreign = folder_ / (stem + "fedcba9876543210.tmp");
  WriteAll(recent, "recent");
  WriteAll(foreign, "another user's");
  ASSERT_EQ(::utimensat(AT_FDCWD, foreign.c_str(), old_times, 0), 0);
  const bool root = ::geteuid() == 0;
  // Only root can give a file away. Without root, foreign is just another old file of the same
  // user, so its fate is not checked.
  if (root) {
    ASSERT_EQ(::chown(foreign.c_str(), mvktest::kOtherUid, mvktest::kOtherUid), 0);
  }
  Write("kept.enc", "again");
  Write("new.enc", "again");
  EXPECT_FALSE(std::filesystem::exists(left[0]));
  EXPECT_FALSE(std::filesystem::exists(left[1]));
  EXPECT_TRUE(std::filesystem::exists(recent));
  if (root) {
    EXPECT_TRUE(std::filesystem::exists(foreign));
  }
  // Removing a name that is already gone is no error, which covers foreign in a run without root.
  std::filesystem::remove(recent);
  std::filesystem::remove(foreign);

  // A finished rewrite replaces the content and keeps the file's mode.
  Write("kept.enc", "new content");
  EXPECT_EQ(ReadBack(old, 100), "new content");
  struct stat st {};
  ASSERT_EQ(::stat(old.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(OFStreamTest, OpensWithPermissionsOrFails) {
  mvkfl::test::TempFolder folder;
  using std::filesystem::perms;
  mvkfl::storage::OFStream out(folder / "log.txt", std::ios::out | std::ios::binary, perms::owner_read | perms::owner_write);
  ASSERT_TRUE(out.is_open());
  out << "line" << '\n';
  out.write("abc", 3);
  out.close();
  EXPECT_EQ(ReadAll(folder / "log.txt"), "line\nabc");
  struct stat st {};
  ASSERT_EQ(::stat((folder / "log.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);  // owner only

  // A truncating open through a link empties nothing: the link is refused before any truncation.
  ASSERT_EQ(::symlink((folder / "log.txt").c_str(), (folder / "trunc.txt").c_str()), 0);
  // Three modes that truncate: out alone does so too, without naming trunc.
  for (const int mode : {int(std::ios::out), int(std::ios::out | std::ios::trunc), int(std::ios::in | std::ios::out | std::ios::trunc)}) {
    mvkfl::storage::OFStream through(folder / "trunc.txt", mode, perms::owner_read | perms::owner_write);
    EXPECT_TRUE(through.fail()) << mode;
    EXPECT_EQ(ReadAll(folder / "log.txt"), "line\nabc") << mode;
  }
  // A truncating open of the file itself empties it; appending keeps what is there.
  {
    mvkfl::storage::OFStream again(folder / "log.txt", std::ios::out | std::ios::app, perms::owner_read | perms::owner_write);
    again << "+";
  }
  EXPECT_EQ(ReadAll(folder / "log.txt"), "line\nabc+");
  {
    // Nothing is written here, so the empty file afterwards is the work of the open itself.
    mvkfl::storage::OFStream again(folder / "log.txt", std::ios::out, perms::owner_read | perms::owner_write);
    ASSERT_TRUE(again.is_open());
  }
  EXPECT_EQ(ReadAll(folder / "log.txt"), "");
  WriteAll(folder / "log.txt", "line\nabc");

  // Permissions are not given through a link: the open fails and no file stays open.
  ASSERT_EQ(::symlink((folder / "log.txt").c_str(), (folder / "link.txt").c_str()), 0);
  mvkfl::storage::OFStream linked(folder / "link.txt", std::ios::out | std::ios::app, perms::owner_all);
  EXPECT_TRUE(linked.fail());
  EXPECT_FALSE(linked.is_open());
  linked.open(std::string(folder / "link.txt"), std::ios::out | std::ios::app, perms::owner_all);
  EXPECT_TRUE(linked.fail());
  EXPECT_FALSE(linked.is_open());
  // The same object opens a proper file after two refusals, so a successful open has to clear the
  // earlier failure.
  linked.open(folder / "other.txt", std::ios::out, perms::owner_read | perms::owner_write);
  EXPECT_TRUE(linked.good());
  EXPECT_TRUE(linked.is_open());
}
