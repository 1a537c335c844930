// Certificates, keys and signatures made by the openssl command for signature tests.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace mvktest {

inline void Shell(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<unsigned char> ReadBytes(const std::string& path) {
  const std::string text = ReadText(path);
  return {text.begin(), text.end()};
}

inline void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// A self-signed certificate in <folder>/<name>.pem with its key in <folder>/<name>.key.
// kind: "rsa" (2048 bits) or "ec" (P-256); digest: the signature's hash ("sha256", "sha384", ...).
struct TestCert {
  std::string pem;
  std::string key;
};

inline TestCert MakeCert(const std::string& folder, const std::string& name, const std::string& kind,
                         const std::string& digest) {
  const std::string key = folder + "/" + name + ".key";
  const std::string cert = folder + "/" + name + ".pem";
  const std::string keyArgs = kind == "ec" ? "-newkey ec -pkeyopt ec_paramgen_curve:P-256" : "-newkey rsa:2048";
  Shell("openssl req -x509 " + keyArgs + " -nodes -keyout " + key + " -out " + cert + " -days 2 -subj /CN=" + name +
        " -" + digest);
  return {ReadText(cert), key};
}

// The signature of a prepared hash: PKCS #1 v1.5 over the hash's DigestInfo when digest names one,
// over the bare hash when digest is empty; for an EC key the DER ECDSA signature.
inline std::vector<unsigned char> SignHash(const std::string& folder, const std::string& key,
                                           const std::vector<unsigned char>& hash, const std::string& digest) {
  const std::string in = folder + "/hash.bin";
  const std::string out = folder + "/sig.bin";
  WriteBytes(in, hash);
  Shell("openssl pkeyutl -sign -inkey " + key + " -in " + in + " -out " + out +
        (digest.empty() ? "" : " -pkeyopt digest:" + digest));
  return ReadBytes(out);
}

// DER ECDSA-Sig-Value to CNG's r||s with halves of the given width.
inline std::vector<unsigned char> EcdsaRaw(const std::vector<unsigned char>& der, size_t half) {
  std::vector<unsigned char> raw(2 * half, 0);
  size_t at = 2;  // SEQUENCE tag and short length: P-256 signatures stay under 128 bytes
  for (size_t part = 0; part < 2; ++part) {
    size_t length = der.at(at + 1);
    size_t start = at + 2;
    at = start + length;
    while (length > half && der.at(start) == 0) ++start, --length;
    std::copy(der.begin() + static_cast<long>(start), der.begin() + static_cast<long>(start + length),
              raw.begin() + static_cast<long>(part * half + half - length));
  }
  return raw;
}

}  // namespace mvktest
