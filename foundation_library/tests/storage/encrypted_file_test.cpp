/*
 * Writes files through the encrypting stream and reads them back through the decrypting one, with
 * a key file kept in the test's own folder. An encrypted file is a 12-byte nonce, the ciphertext,
 * a 16-byte GCM tag, a 16-byte MD5 and a 53-byte trailer, and the reader uses the end of the file
 * to tell it from a plain one. The digest and the trailer are checked when the stream is opened;
 * the tag only when reading reaches the end. The writer tests cover failures, a process killed
 * midway and the file mode. A last test covers the plain output stream that sets permissions.
 */
#include <gtest/gtest.h>
#include <mvkfl/crypto/cipher.h>
#include <mvkfl/crypto/digest.h>
#include <mvkfl/storage/decrypt_stream.h>
#include <mvkfl/storage/encrypt_stream.h>
#include <mvkfl/storage/file_metadata.h>
#include <mvkfl/storage/ofstream.h>
#include <mvkfl/util/exception.h>
#include <mvktest/child.h>
#include <mvktest/error_of.h>

#include <openssl/evp.h>

#include <csignal>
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
  // Runs before each test body, so the key path is set before the first stream needs a key, and no
  // test touches a key outside its own folder.
  void SetUp() override { mvkfl::crypto::SetKeyStoragePath(folder_ / "key.bin"); }

  // Returns after close, so the file is complete and callers may read or change it at once.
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
      // A read that comes up short still delivers bytes, so they are appended before the stream
      // state is looked at. A count of zero ends the loop when the text ended exactly with the
      // last read.
      in.read(buffer.data(), step);
      if (in.gcount() == 0) break;
      text.append(buffer.data(), static_cast<size_t>(in.gcount()));
      if (!in) break;
    }
    return text;
  }

  // Parses the last kSize bytes. The file must be at least that long, or the offset would wrap
  // below zero.
  static FileMetadata Trailer(const std::string& file) {
    std::array<unsigned char, FileMetadata::kSize> bytes{};
    std::memcpy(bytes.data(), file.data() + file.size() - FileMetadata::kSize, FileMetadata::kSize);
    return FileMetadata::Parse(bytes);
  }

  // Overwrites the trailer in place. The MD5 covers only the bytes in front of it, so an edited
  // trailer needs no new digest.
  static void PutTrailer(std::string& file, const FileMetadata& trailer) {
    const auto bytes = trailer.Serialize();
    std::memcpy(file.data() + file.size() - FileMetadata::kSize, bytes.data(), bytes.size());
  }

  mvkfl::test::TempFolder folder_;
};

Bytes Evp(const EVP_MD* md, const unsigned char* data, size_t size) {
  // The buffer starts at the largest digest size and is cut to the length that OpenSSL reports.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EVP_Digest(data, size, out.data(), &length, md, nullptr);
  out.resize(length);
  return out;
}

// A xorshift generator with a fixed start value gives the same bytes in each run, without a short
// repeat that could hide a swapped or doubled block. The start value must not be zero, since zero
// would stay zero.
std::string Pattern(size_t size) {
  std::string text(size, '\0');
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
  Bytes material(64);
  for (size_t i = 0; i < material.size(); ++i) material[i] = static_cast<unsigned char>(i);
  const Bytes blob = mvkfl::crypto::detail::ProtectData(material);
  // The key file is in place before the first stream is opened, so the file is encrypted with this
  // known material.
  WriteAll(folder_ / "key.bin", std::string(blob.begin(), blob.end()));

  const std::string file = ReadAll(Write("abc.enc", "abc"));
  // 12 nonce + 3 ciphertext + 16 tag + 16 MD5 + 53 trailer = 100 bytes.
  ASSERT_EQ(file.size(), 100u);
  const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());

  unsigned char key[32];
  // The second half of the material serves as the password and the first half as the salt.
  // Swapping them gives another key, and files already written could no longer be read.
  ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(material.data() + 32), 32, material.data(), 32, 10000,
                              EVP_sha512(), 32, key),
            1);
  // Two fixed bytes pin the derivation by itself, so a wrong key shows up here and not just as a
  // wrong ciphertext.
  EXPECT_EQ(key[0], 0x6B);
  EXPECT_EQ(key[31], 0x1F);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  unsigned char expected[19];
  int n = 0, tail = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, bytes);  // the file's own nonce
  EVP_EncryptUpdate(ctx, expected, &n, reinterpret_cast<const unsigned char*>("abc"), 3);
  // GCM gives no more bytes here, but the tag can be fetched only after this call.
  EVP_EncryptFinal_ex(ctx, expected + n, &tail);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, expected + 3);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(Bytes(bytes + 12, bytes + 31), Bytes(expected, expected + 19));
  // The digest covers nonce, ciphertext and tag, 12 + 3 + 16 = 31 bytes, and stands directly
  // behind them.
  EXPECT_EQ(Bytes(bytes + 31, bytes + 47), Evp(EVP_md5(), bytes, 31));
  // Numbers are stored low byte first: 564B0102 is the 2014b56 that the signature message in
  // DamagedFiles names, and 1F00000000000000 is 31. The first five bytes are the same marker that
  // EmptyAndPlainFiles puts into a plain file.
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
  // The buffer was not initialised, so this zero was written by read itself behind the 3 bytes of
  // text.
  EXPECT_EQ(buffer[3], '\0');
}

TEST_F(EncryptedFileTest, EmptyAndPlainFiles) {
  { EncryptStream out(folder_ / "empty.enc"); }
  // A stream that is closed without a write leaves an empty file with no nonce or trailer, and the
  // reader accepts it as empty.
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
  EXPECT_EQ(counts, (std::vector<int64_t>{4, 4, 2}));
  plain.read(buffer, 0);
  EXPECT_EQ(plain.gcount(), 2);  // a read of nothing changes nothing
  // The reads above ran into the end, so Reset has to clear that state as well as go back to the
  // first byte.
  plain.Reset();
  plain.read(buffer, 4);
  EXPECT_EQ(std::string(buffer, 4), "0123");

  // A marker 290 bytes before the end lies outside the window: the file is plain.
  std::string far = Pattern(300);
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

  // The odd 12345 bytes on top of 64 MiB keep the end off a round block boundary.
  const std::string big = Pattern(64 * 1024 * 1024 + 12345);
  {
    // No close is called: leaving the block destroys the stream, and that must finish the file.
    EncryptStream out(folder_ / "big.enc");
    for (size_t at = 0; at < big.size(); at += 1000003)
      out.write(big.data() + at, static_cast<int64_t>(std::min<size_t>(1000003, big.size() - at)));
  }
  // The overhead does not grow with the content: 12 + 16 + 16 + 53 = 97 bytes.
  EXPECT_EQ(std::filesystem::file_size(folder_ / "big.enc"), big.size() + 97);
  for (const int64_t step : {65537, 4093}) EXPECT_TRUE(ReadBack(folder_ / "big.enc", step) == big) << step;

  DecryptStream in(folder_ / "big.enc");
  std::vector<char> head(100);
  in.read(head.data(), 100);
  // Going back to the start must also restart the cipher, or the second read would decrypt the
  // same bytes with a later part of the key stream.
  in.Reset();
  std::vector<char> again(100);
  in.read(again.data(), 100);
  EXPECT_EQ(head, again);
  EXPECT_EQ(std::string(head.data(), 100), big.substr(0, 100));
}

TEST_F(EncryptedFileTest, DamagedFiles) {
  const std::string path = Write("data.enc", "some secret text to keep");
  const std::string good = ReadAll(path);
  // Writes the content and only opens it, so the errors returned here come from the constructor
  // and not from a read.
  auto open = [&](const std::string& content) {
    WriteAll(folder_ / "bad.enc", content);
    return ErrorOf<mvkfl::util::Exception>([&] { DecryptStream in(folder_ / "bad.enc"); });
  };

  std::string changed = good;
  // Byte 20 lies behind the 12-byte nonce, within the 24 bytes of ciphertext. The digest no longer
  // fits, and opening already fails.
  changed[20] ^= 0x01;
  EXPECT_EQ(open(changed).rfind("DecryptStream detected digest inconsistency: expected ", 0), 0u);

  // The digest rewritten to match: the tag catches the change at the end of reading.
  const Bytes sum = Evp(EVP_md5(), reinterpret_cast<const unsigned char*>(changed.data()), good.size() - 69);
  // The MD5 starts 16 + 53 = 69 bytes before the end. With the new sum in place the file opens,
  // and only the tag still knows of the change.
  std::memcpy(changed.data() + good.size() - 69, sum.data(), 16);
  WriteAll(folder_ / "bad.enc", changed);
  DecryptStream tampered(folder_ / "bad.enc");
  char buffer[64];
  // The request for 64 bytes goes past the 24 bytes of text, so this one read reaches the end,
  // where the tag is compared.
  EXPECT_EQ(ErrorOf<std::runtime_error>([&] { tampered.read(buffer, 64); }), "Failed to decrypt data : C000A002");

  FileMetadata trailer = Trailer(good);
  std::string edited = good;
  trailer.cipherType = 2;
  PutTrailer(edited, trailer);
  EXPECT_EQ(open(edited), "DecryptStream passed incompatible cipher: 2");
  // Each case starts again from the good trailer, so exactly one field is wrong at a time.
  trailer = Trailer(good);
  trailer.digestType = 7;
  PutTrailer(edited, trailer);
  EXPECT_EQ(open(edited), "Storage recieved unsupported DigestType: 7");
  trailer = Trailer(good);
  trailer.magic = 0x12345;
  PutTrailer(edited, trailer);
  EXPECT_EQ(open(edited), "Decrypt stream signature mismatch - potential corruption: expected 2014b56 != 12345");

  // A data length past the end: reading ends at the end of the file instead of waiting.
  trailer = Trailer(good);
  // With the digest type set to 0 the file opens in spite of the wrong length below, and the error
  // has to come from reading.
  trailer.digestType = 0;
  trailer.dataLength = 1 << 20;
  PutTrailer(edited, trailer);
  WriteAll(folder_ / "long.enc", edited);
  DecryptStream longer(folder_ / "long.enc");
  EXPECT_EQ(ErrorOf<std::runtime_error>([&] {
              // The bound of 100 reads makes a stream that never fails end in a wrong message
              // instead of an endless loop.
              for (int i = 0; i < 100 && longer; ++i) longer.read(buffer, 64);
            }),
            "Failed to decrypt data : C000A002");
}

TEST_F(EncryptedFileTest, WriterFailures) {
  EXPECT_EQ(ErrorOf<mvkfl::util::Exception>([&] { EncryptStream out(folder_ / "missing/x.enc"); }),
            "EncryptStream cannot write file: '" + (folder_ / "missing/x.enc") + "'");
  EncryptStream out(folder_ / "x.enc");
  // A null pointer is refused even with a length of 0.
  EXPECT_EQ(ErrorOf<mvkfl::util::Exception>([&] { out.write(nullptr, 0); }),
            "Stream encryption write called with null pointer.");
  EXPECT_EQ(ErrorOf<mvkfl::util::Exception>([&] { DecryptStream in(folder_ / "none.enc"); }),
            "DecryptStream cannot read file: '" + (folder_ / "none.enc") + "'");
  out.write("x", 1);
  out.close();
  EXPECT_FALSE(out.is_open());
  // A write after close does not throw but leaves the stream failed, and the last check shows that
  // the finished file still holds just "x".
  out.write("y", 1);
  EXPECT_FALSE(out);  // writes after the end go to a closed stream
  EXPECT_EQ(ReadBack(folder_ / "x.enc", 8), "x");
}

// A writer that dies midway leaves the previous file, or none, never a part that reads as plain.
TEST_F(EncryptedFileTest, WriterKilledMidwayLeavesTheOldFile) {
  const std::string old = Write("kept.enc", "the previous content");
  ::chmod(old.c_str(), 0640);
  // The first name has an earlier file that must survive, the second has none and must not appear.
  for (const std::string name : {"kept.enc", "new.enc"}) {
    // The writer runs in a child because SIGKILL can't be handled: no destructor runs, so nothing
    // gets the chance to finish or clean up the file.
    const int code = mvktest::RunInChild([&] {
      EncryptStream out(folder_ / name);
      const std::string piece = Pattern(1 << 20);
      for (int i = 0; i < 5; ++i) out.write(piece.data(), static_cast<int64_t>(piece.size()));
      ::raise(SIGKILL);
      return 0;
    });
    EXPECT_EQ(code, -1);
  }
  EXPECT_EQ(ReadBack(old, 100), "the previous content");
  EXPECT_FALSE(std::filesystem::exists(folder_ / "new.enc"));

  // A finished rewrite replaces the content and keeps the file's mode.
  Write("kept.enc", "new content");
  EXPECT_EQ(ReadBack(old, 100), "new content");
  struct stat st {};
  ASSERT_EQ(::stat(old.c_str(), &st), 0);
  // The mode was set to 0640 before the rewrite, so the new content must have taken it over from
  // the old file.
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

  // Permissions are not given through a link: the open fails and no file stays open.
  ASSERT_EQ(::symlink((folder / "log.txt").c_str(), (folder / "link.txt").c_str()), 0);
  mvkfl::storage::OFStream linked(folder / "link.txt", std::ios::out | std::ios::app, perms::owner_all);
  EXPECT_TRUE(linked.fail());
  EXPECT_FALSE(linked.is_open());
  linked.open(std::string(folder / "link.txt"), std::ios::out | std::ios::app, perms::owner_all);
  EXPECT_TRUE(linked.fail());
  EXPECT_FALSE(linked.is_open());
  // The same object has failed twice by now. A successful open must clear the fail state, or
  // good() would stay false.
  linked.open(folder / "other.txt", std::ios::out, perms::owner_read | perms::owner_write);
  EXPECT_TRUE(linked.good());
  EXPECT_TRUE(linked.is_open());
}
