// Signature checks on any certificate text: PEM decoding, the certificate, its public key and the
// verification, failing only with the documented runtime errors. Input that is not PEM is also
// tried as the DER bytes of a certificate.
#include <mvkfl/crypto/signature.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::string Base64(const uint8_t* data, size_t size) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < size; i += 3) {
    const uint32_t chunk = (uint32_t{data[i]} << 16) | (i + 1 < size ? uint32_t{data[i + 1]} << 8 : 0) |
                           (i + 2 < size ? uint32_t{data[i + 2]} : 0);
    out += digits[(chunk >> 18) & 63];
    out += digits[(chunk >> 12) & 63];
    out += i + 1 < size ? digits[(chunk >> 6) & 63] : '=';
    out += i + 2 < size ? digits[chunk & 63] : '=';
  }
  return out;
}

void Check(const std::string& pem) {
  const std::vector<unsigned char> hash(32, 0x11);
  for (const size_t length : {size_t{64}, size_t{256}}) {
    try {
      mvkfl::crypto::signature::detail::Verify(pem, hash, std::vector<unsigned char>(length, 0x22));
    } catch (const std::runtime_error&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Check(std::string(reinterpret_cast<const char*>(data), size));
  Check("-----BEGIN CERTIFICATE-----\n" + Base64(data, size) + "\n-----END CERTIFICATE-----\n");
  return 0;
}
