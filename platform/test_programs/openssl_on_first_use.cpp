// Run by platform_tests: a process that links only the stand-in has no OpenSSL mapped until its
// first cryptographic call, and that call then works. Exit 0 when both hold.
#include <win32/bcrypt.h>

#include <cstring>
#include <fstream>
#include <string>

namespace {

bool OpenSslMapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("libcrypto.so") != std::string::npos || line.find("libssl.so") != std::string::npos) return true;
  return false;
}

}  // namespace

int main() {
  if (OpenSslMapped()) return 1;
  BCRYPT_ALG_HANDLE provider = nullptr;
  if (BCryptOpenAlgorithmProvider(&provider, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) return 2;
  if (!OpenSslMapped()) return 3;
  unsigned char object[256];
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (BCryptCreateHash(provider, &hash, object, sizeof object, nullptr, 0, 0) != 0) return 4;
  unsigned char abc[] = {'a', 'b', 'c'};
  unsigned char digest[32];
  if (BCryptHashData(hash, abc, sizeof abc, 0) != 0 || BCryptFinishHash(hash, digest, sizeof digest, 0) != 0) return 5;
  BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(provider, 0);
  static const unsigned char kAbc[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                         0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                         0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  return std::memcmp(digest, kAbc, sizeof kAbc) == 0 ? 0 : 6;
}
