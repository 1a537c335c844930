/*
 * Checks hash values against fixed hex strings, the refusal of bad use, and the cache of algorithm
 * handles that digests draw on. A digest takes its handle from the process-wide cache, collects
 * input through Update and gives its value once through Finalize. The cache test uses several
 * threads, because the handles are shared by all of them.
 */
#include <gtest/gtest.h>
#include <mvkfl/crypto/digest.h>
#include <mvkfl/crypto/provider_cache.h>
#include <mvktest/error_of.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using mvkfl::crypto::Digest;
using mvkfl::crypto::detail::GetAlgorithmProvider;
using mvkfl::crypto::detail::ProviderKind;
using mvkfl::crypto::digest::ToHex;
using mvktest::ErrorOf;

namespace {

// Takes the characters without a terminating zero, so an empty text becomes an empty vector.
std::vector<unsigned char> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace

TEST(Digest, KnownVectors) {
  // The expected digits are upper case because ToHex writes them that way, and the comparison is
  // exact. The SHA512 rows therefore can't be replaced by published plain SHA-512 values.
  struct {
    Digest::Algorithm algorithm;
    const char* input;
    const char* hex;
  } cases[] = {
      {Digest::Algorithm::MD5, "", "D41D8CD98F00B204E9800998ECF8427E"},
      {Digest::Algorithm::MD5, "abc", "900150983CD24FB0D6963F7D28E17F72"},
      {Digest::Algorithm::SHA1, "", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
      {Digest::Algorithm::SHA1, "abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
      {Digest::Algorithm::SHA256, "", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
      {Digest::Algorithm::SHA256, "abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
      // The SHA512 provider is the cache's HMAC-mode one: HMAC-SHA-512 under an empty key.
      {Digest::Algorithm::SHA512, "",
       "B936CEE86C9F87AA5D3C6F2E84CB5A4239A5FE50480A6EC66B70AB5B1F4AC673"
       "0C6C515421B327EC1D69402E53DFB49AD7381EB067B338FD7B0CB22247225D47"},
      {Digest::Algorithm::SHA512, "abc",
       "29689F6B79A8DD686068C2EEAE97FD8769AD3BA65CB5381F838358A8045A358E"
       "E3BA1739C689C7805E31734FB6072F87261D1256995370D55725CBA00D10BDD0"},
  };
  for (const auto& c : cases) {
    // A new digest per row is needed, as a finished one accepts no more input.
    Digest digest(c.algorithm);
    digest.Update(Bytes(c.input));
    EXPECT_EQ(ToHex(digest.Finalize()), c.hex) << static_cast<int>(c.algorithm) << " '" << c.input << "'";
  }
}

TEST(Digest, EmptyInputWithAndWithoutUpdateAndSplitUpdates) {
  // Finalize without any Update must give the hash of empty input, the same value as after an
  // empty Update.
  Digest none(Digest::Algorithm::MD5);
  const auto value = none.Finalize();
  EXPECT_EQ(value.size(), 16u);
  EXPECT_EQ(ToHex(value), "D41D8CD98F00B204E9800998ECF8427E");

  Digest empty(Digest::Algorithm::MD5);
  empty.Update({});
  EXPECT_EQ(empty.Finalize(), value);

  // Pieces hash as the whole.
  Digest pieces(Digest::Algorithm::MD5);
  // Ten pieces of 100 bytes make 1000 times 'a'. MD5 works on 64-byte blocks, so the pieces end
  // inside blocks and the remainder has to carry over between calls.
  for (int i = 0; i < 10; ++i) pieces.Update(std::vector<unsigned char>(100, 'a'));
  pieces.Update({});
  EXPECT_EQ(ToHex(pieces.Finalize()), "CABE45DCC9AE5B66BA86600CCA6B8BA8");
}

TEST(Digest, FinishedDigestRefusesMoreWithTheStatus) {
  Digest digest(Digest::Algorithm::SHA256);
  digest.Update(Bytes("abc"));
  // The value is dropped here, as only the finished state matters. Both later calls then fail with
  // C0000008, which is STATUS_INVALID_HANDLE, instead of starting a new hash or repeating the old
  // value.
  digest.Finalize();
  EXPECT_EQ(ErrorOf<std::runtime_error>([&] { digest.Update(Bytes("more")); }), "Failed to update hash data : C0000008");
  EXPECT_EQ(ErrorOf<std::runtime_error>([&] { digest.Finalize(); }), "Failed to finalize hash data : C0000008");
}

TEST(Digest, UnknownValuesAreRefused) {
  EXPECT_EQ(ErrorOf<std::runtime_error>([] { Digest digest(static_cast<Digest::Algorithm>(4)); }), "Invalid digest algorithm provided");
  EXPECT_EQ(ErrorOf<std::runtime_error>([] { Digest digest(static_cast<Digest::Algorithm>(-1)); }), "Invalid digest algorithm provided");
  // Kinds 0 to 5 are in use, so 6 is the first value above them and -1 lies below. Both ends of
  // the range need a check, since the value is cast from a plain integer.
  EXPECT_EQ(ErrorOf<std::runtime_error>([] { GetAlgorithmProvider(static_cast<ProviderKind>(6)); }), "Invalid crypto algorithm specified");
  EXPECT_EQ(ErrorOf<std::runtime_error>([] { GetAlgorithmProvider(static_cast<ProviderKind>(-1)); }), "Invalid crypto algorithm specified");
}

TEST(DigestToHex, UpperCaseTwoDigitsPerByte) {
  EXPECT_EQ(ToHex({}), "");
  // A byte below 0x10 must keep its leading zero, or the digits of neighbouring bytes would run
  // together.
  EXPECT_EQ(ToHex({0x05}), "05");
  EXPECT_EQ(ToHex({0x0A, 0xFF}), "0AFF");
  EXPECT_EQ(ToHex({0x00, 0x10, 0xab, 0xC3}), "0010ABC3");
}

TEST(ProviderCache, OneHandlePerKindAcrossThreads) {
  constexpr int kKinds = 6;
  constexpr int kThreads = 8;
  // All rows are allocated before the threads start and each thread writes only its own, so the
  // results need no lock.
  std::vector<std::vector<BCRYPT_ALG_HANDLE>> seen(kThreads, std::vector<BCRYPT_ALG_HANDLE>(kKinds));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Thread t begins at kind t, so different kinds are first requested at the same time.
      // Threads 0 and 6 both begin at kind 0 and so compete for the same one.
      for (int k = 0; k < kKinds; ++k) seen[t][k] = GetAlgorithmProvider(static_cast<ProviderKind>((k + t) % kKinds));
    });
  for (auto& thread : threads) thread.join();

  std::vector<BCRYPT_ALG_HANDLE> first(kKinds);
  for (int k = 0; k < kKinds; ++k) {
    first[k] = GetAlgorithmProvider(static_cast<ProviderKind>(k));
    ASSERT_NE(first[k], nullptr);
    // Compares each handle with all earlier ones, so no two kinds may share a handle.
    for (int j = 0; j < k; ++j) EXPECT_NE(first[j], first[k]);
  }
  // The index undoes the thread's offset: seen[2][5] was asked for kind (5 + 2) % 6 = 1 and must
  // equal first[1].
  for (int t = 0; t < kThreads; ++t)
    for (int k = 0; k < kKinds; ++k) EXPECT_EQ(seen[t][k], first[(k + t) % kKinds]) << t << " " << k;

  // Digests borrow the cached handle and leave it open.
  { Digest(Digest::Algorithm::MD5).Finalize(); }
  { Digest(Digest::Algorithm::MD5).Finalize(); }
  // Index 2 is the position of MD5 among the kinds.
  EXPECT_EQ(GetAlgorithmProvider(ProviderKind::MD5), first[2]);
  ULONG length = 0, written = 0;
  // An equal pointer alone would not show that the handle is still open. The property query would
  // fail on a closed one, and here it must also report MD5's 16 bytes.
  EXPECT_EQ(BCryptGetProperty(first[2], BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&length), sizeof(length),
                              &written, 0),
            STATUS_SUCCESS);
  EXPECT_EQ(length, 16u);
}
