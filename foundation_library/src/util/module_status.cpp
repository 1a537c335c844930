/*
 * Converts a module status to and from JSON and formats it as one line of text. Reading takes both
 * keys with at(), so a missing one throws, then parses the uuid text and wraps the code into 32
 * bits. Writing and the text form share UuidToString, whose dashed lower-case output ParseUuid
 * turns back into the same bytes.
 */
#include <mvkfl/module/status.h>

#include <cmath>
#include <stdexcept>

namespace mvkfl::module {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Dashes are skipped wherever they stand, so the count of 32 hex digits is checked but not their
// grouping; an opening brace needs a closing one.
std::array<uint8_t, 16> ParseUuid(const std::string& text) {
  const auto fail = [&] { return std::runtime_error("Could not parse uuid: " + text); };
  if (text.empty()) throw fail();
  size_t begin = 0, end = text.size();
  if (text.front() == '{') {
    if (text.size() < 2 || text.back() != '}') throw fail();
    ++begin;
    --end;
  }
  std::array<uint8_t, 16> uuid{};
  size_t digits = 0;
  for (size_t i = begin; i < end; ++i) {
    if (text[i] == '-') continue;
    const int value = HexValue(text[i]);
    if (value < 0 || digits == 32) throw fail();
    // An even digit sets the high half of its byte and the next one fills the low half: "a7" gives
    // 0xA0, then 0xA0 | 7 = 0xA7.
    uuid[digits / 2] = static_cast<uint8_t>(digits % 2 == 0 ? value << 4 : uuid[digits / 2] | value);
    ++digits;
  }
  if (digits < 32) throw fail();
  return uuid;
}

// The code modulo 2^32, with a floating-point number truncated toward zero first.
uint32_t ErrorCode(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case nlohmann::json::value_t::number_unsigned:
      return static_cast<uint32_t>(value.get<uint64_t>());
    case nlohmann::json::value_t::number_integer:
      // Widening to 64 unsigned bits first keeps the low 32 bits of a negative code, so -1 becomes
      // 4294967295.
      return static_cast<uint32_t>(static_cast<uint64_t>(value.get<int64_t>()));
    case nlohmann::json::value_t::number_float: {
      const double number = value.get<double>();
      if (!std::isfinite(number)) return 0;
      double wrapped = std::fmod(std::trunc(number), 4294967296.0);  // a cast out of range is undefined
      // fmod keeps the sign of its dividend: -1.5 is truncated to -1 and ends up as 4294967295,
      // like the integer -1.
      if (wrapped < 0) wrapped += 4294967296.0;
      return static_cast<uint32_t>(wrapped);
    }
    default:
      return value.get<uint32_t>();  // nlohmann's "type must be number, but is ..."
  }
}

}  // namespace

namespace detail {

std::string UuidToString(const std::array<uint8_t, 16>& uuid) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text = "00000000-0000-0000-0000-000000000000";
  size_t at = 0;
  for (size_t i = 0; i < uuid.size(); ++i) {
    // Steps over a dash that the template text already holds.
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
    text[at++] = kDigits[uuid[i] >> 4];
    text[at++] = kDigits[uuid[i] & 0x0F];
  }
  return text;
}

}  // namespace detail

void to_json(nlohmann::json& j, Status s) {
  j["module_uuid"] = detail::UuidToString(s.module_uuid);
  j["error_code"] = s.error_code;
}

void from_json(const nlohmann::json& j, Status& s) {
  s.module_uuid = ParseUuid(j.at("module_uuid").get<std::string>());
  s.error_code = ErrorCode(j.at("error_code"));
}

namespace HealthEx {

std::string to_string(const Status& status) {
  return std::string("module_uuid") + ": " + detail::UuidToString(status.module_uuid) + ", " + "error_code" + ": " +
         std::to_string(status.error_code);
}

}  // namespace HealthEx

}  // namespace mvkfl::module
