// Signature checks with the public key of an X.509 certificate.
#pragma once

#include <mvkfl/export.h>

#include <string>
#include <vector>

namespace mvkfl::crypto {

namespace signature::detail {

// True when the signature is valid for the hash under the certificate's key, false when the
// platform calls it invalid; any other failure throws std::runtime_error. Only the signature is
// checked: not the chain, the dates, the key usage or revocation.
MVKFL_API bool Verify(const std::string& pemCertificate, const std::vector<unsigned char>& hash,
                      const std::vector<unsigned char>& signature);

}  // namespace signature::detail

namespace detail {

// The DER bytes of a PEM certificate.
MVKFL_API std::vector<unsigned char> PemToDer(const std::string& pem);

}  // namespace detail

}  // namespace mvkfl::crypto
