/*
 * Builds a dot-prefixed sibling name for the target, so that a later rename onto it stays within
 * one folder. Nothing is created or looked up on disk here; that names differ rests on 64 random
 * bits.
 */
#include "util/temporary_name.h"

#include <win32/bcrypt.h>

#include <stdexcept>
#include <string>

namespace mvkfl::util::detail {

std::filesystem::path TemporaryNameBeside(const std::filesystem::path& target) {
  if (!target.has_filename()) return target;
  unsigned char random[8];
  if (BCryptGenRandom(nullptr, random, sizeof(random), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != STATUS_SUCCESS)
    throw std::runtime_error("Failed to create random bytes for a temporary file name");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string suffix = ".";
  for (const unsigned char byte : random) {
    suffix += kDigits[byte >> 4];
    suffix += kDigits[byte & 15];
  }
  return target.parent_path() / ("." + target.filename().string() + suffix + ".tmp");
}

}  // namespace mvkfl::util::detail
