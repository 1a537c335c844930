/*
 * Converts time ticks to other units and checks that text is valid UTF-8 before it goes into a
 * protobuf message. Bad text is logged as a hex dump and then refused with an exception.
 */
#include <mvkfl/log/log.h>
#include <mvkfl/telemetry/telemetry.h>
#include <mvkfl/util/exception.h>

#include <fmt/format.h>

namespace mvkfl::telemetry::detail {

namespace {

constexpr char kSource[] = "src/telemetry/types";

// Covers at most the first 1024 bytes, to bound the log line. The bytes 41 FF give "0=0x41,
// 1=0xFF".
std::string HexDump(const std::string& text) {
  std::string dump;
  const size_t n = std::min<size_t>(text.size(), 1024);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) dump += ", ";
    dump += fmt::format("{}=0x{:02X}", i, static_cast<unsigned char>(text[i]));
  }
  return dump;
}

[[noreturn]] void Refuse(const std::string& text, const std::string& message, int line) {
  log::Write(log::Severity::Warning, fmt::format("Invalid UTF8 bytes: [{}]", HexDump(text)));
  throw util::Exception(message, kSource, line);
}

}  // namespace

// A tick is 100 nanoseconds, so 15,000,000 ticks give 1 second, 1,500 milliseconds or
// 1,500,000,000 nanoseconds. Division drops the fraction.
int64_t ConvertTime(int64_t ticks, TimePrecision precision) {
  switch (precision) {
    case TimePrecision::Seconds: return ticks / 10000000;
    case TimePrecision::Milliseconds: return ticks / 10000;
    case TimePrecision::Nanoseconds: return ticks * 100;
  }
  throw util::Exception(
      fmt::format("Unknown time precision conversion requested: {}", static_cast<int32_t>(precision)), kSource,
      __LINE__);
}

// Returns the same reference it was given, so the result lives only as long as the argument.
const std::string& ValidateUtf8(const std::string& text) {
  const size_t n = text.size();
  // A std::string always ends in a zero at size(); this holds for every text that gets here.
  if (text.c_str()[n] != '\0')
    Refuse(text, fmt::format("Missing expected null termination at index: {}", n), __LINE__);
  size_t i = 0;
  const auto fail = [&](size_t at, const std::string& error, int line) {
    Refuse(text, fmt::format("Invalid UTF8 found at index={}, err={}", at, error), line);
  };
  while (i < n) {
    const auto b = static_cast<unsigned char>(text[i]);
    // A zero byte is legal UTF-8 but is refused here all the same.
    if (b == 0) fail(i, "Unexpected null character found", __LINE__);
    uint32_t value = 0;
    size_t count = 1;
    // The high bits of the first byte give the sequence length, and its remaining bits start the
    // code point.
    if (b < 0x80) {
      value = b;
      count = 1;
    } else if ((b & 0xE0) == 0xC0) {
      value = b & 0x1F;
      count = 2;
    } else if ((b & 0xF0) == 0xE0) {
      value = b & 0x0F;
      count = 3;
    } else if ((b & 0xF8) == 0xF0) {
      value = b & 0x07;
      count = 4;
    } else {
      fail(i, "Invalid UTF8 found", __LINE__);
    }
    size_t at = i + 1;
    for (size_t k = 1; k < count; ++k, ++at) {
      if (at >= n) fail(n, "Multibyte escape goes beyond end of string", __LINE__);
      const auto c = static_cast<unsigned char>(text[at]);
      // Each following byte adds six bits. E2 82 AC starts with 2, then becomes 0x82, then 0x20AC.
      value = (value << 6) | (c & 0x3F);
      if (c < 0x80 || c > 0xBF) fail(at, "Invalid UTF8 multibyte char", __LINE__);
    }
    // Leaves out the surrogates D800 to DFFF and anything above 10FFFF.
    const bool inRange = value <= 0xD7FF || (value >= 0xE000 && value <= 0x10FFFF);
    // A code point must use its shortest form: C0 80 decodes to 0 in two bytes where one is
    // enough, so it is refused.
    const size_t shortest = value <= 0x7F ? 1 : value <= 0x7FF ? 2 : value <= 0xFFFF ? 3 : 4;
    if (!inRange || shortest != count)
      fail(at, fmt::format("Invalid UTF8: code_point={}, cp_byte_count={}", value, count), __LINE__);
    i = at;
  }
  return text;
}

}  // namespace mvkfl::telemetry::detail
