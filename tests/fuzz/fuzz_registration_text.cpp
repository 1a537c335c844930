// What the registration reads from outside: the detection script's KEY=VALUE output, and the
// server bodies whose secret members it masks before they reach a reason or a log line.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "authority_communicator/mask.h"
#include "authority_communicator/user_detection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const auto& [key, value] : mvkreg::authority::detail::ParseOutput(text))
    if (value.empty() || key.find('=') != std::string::npos) std::abort();
  const std::string masked = mvkreg::authority::detail::MaskSecretMembers(text);
  // Masking settles: once masks stand for the values ("<empty>" becomes "<redacted>" once), a
  // further pass changes nothing.
  const std::string twice = mvkreg::authority::detail::MaskSecretMembers(masked);
  if (mvkreg::authority::detail::MaskSecretMembers(twice) != twice) std::abort();
  return 0;
}
