// Secrets in texts that reach logs and reasons: only whether they are empty shows.
#pragma once

#include <mvkreg/export.h>

#include <exception>
#include <string>

namespace mvkreg::authority::detail {

// "<empty>" or "<redacted>".
MVKREG_API std::string Mask(const std::string& secret);
// Every member named "registrationKey", "loginKey", "secret", "refreshToken" or "access_token"
// with a string value gets the mask; in text that is not JSON, each such quoted name followed by
// a colon and a quoted string counts as a member.
MVKREG_API std::string MaskSecretMembers(const std::string& body);
// The JSON library's text of a failure without the token it quotes ("; last read: '...'"), which
// may be part of a secret.
MVKREG_API std::string ParserText(const std::exception& error);
// Every occurrence of the secret replaced by the mask (nothing when it is empty).
MVKREG_API std::string MaskOccurrences(std::string text, const std::string& secret);

}  // namespace mvkreg::authority::detail
