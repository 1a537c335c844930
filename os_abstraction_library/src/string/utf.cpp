/*
 * Checks text for well-formed UTF-8 and converts between UTF-8 and UTF-16. A check first runs a
 * scan that answers only yes or no, with a vector validator for longer input; after a "no", a
 * second, scalar scan finds the offset of the first bad sequence. The description of that failure
 * goes into a per-thread string, and the error category reads it back when asked for a message. A
 * message must therefore be fetched on the thread that failed, before its next failed check. The
 * conversions do not use these scans: they call the Windows conversion functions twice, once for
 * the length and once to fill the buffer.
 */
#include <mvk/string/utf.h>
#include <win32/errors.h>
#include <win32/stringapiset.h>

#include <climits>
#include <cstdio>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <stdexcept>

#include "utf8_vector.h"

namespace mvk::string {
namespace {

class Utf8ErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "hostkit/utf8"; }
  // The detail lives per thread, so the code itself carries no information.
  std::string message(int) const override { return detail::Utf8ErrorDetail(); }
};

// Error categories compare by address, so every code must refer to this one instance.
const std::error_category& Utf8Category() {
  static const Utf8ErrorCategory category;
  return category;
}

// Length of the well-formed sequence at p, or 0 when it is ill-formed.
size_t SequenceLength(const unsigned char* p, size_t left) noexcept {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  size_t len;
  // These bounds apply to the second byte only, and four lead bytes narrow them. For example E0 80
  // 80 would be a three-byte form of U+0000, and raising lo to A0 rejects it.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only encode values below 0x80: C1 BF would be 0x7F.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    // ED A0 80 would decode to U+D800, the first surrogate, so the second byte stops at 9F.
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    // F4 90 80 80 would be U+110000, one past the last code point.
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before p[1] is read; a sequence cut off by the end of the text counts as ill-formed.
  if (left < len) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < len; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return len;
}

}  // namespace

namespace detail {

// The number of ASCII bytes at p: 64 and then 16 bytes a step with SSE2 (baseline on x86-64).
inline size_t AsciiRun(const unsigned char* p, size_t n) noexcept {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 64 <= n; i += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 48));
    // The mask collects the top bit of each byte, which is set only in non-ASCII bytes. Breaking
    // leaves i at the start of the block, and the next loop finds the exact position.
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) break;
  }
  for (; i + 16 <= n; i += 16) {
    const int mask = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    // The lowest set bit belongs to the first non-ASCII byte: a mask of 0x0008 gives i + 3. The
    // zero test matters, since __builtin_ctz is undefined for 0.
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#else
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    if (word & 0x8080808080808080ULL) break;
  }
#endif
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

namespace {

// The result depends on the mode. Validate gives 1 or 0, and empty text gives 1; otherwise the
// result is the offset of the first ill-formed sequence, or size when there is none.
size_t ScalarScan(const unsigned char* data, size_t size, ScanMode mode) noexcept {
  size_t i = 0;
  // Back to the fast scan after every sequence: text is mostly ASCII between them.
  while (i < size) {
    i += AsciiRun(data + i, size - i);
    // SequenceLength reads its first byte unconditionally, so it must not be called with nothing
    // left.
    if (i == size) break;
    const size_t len = SequenceLength(data + i, size - i);
    if (len == 0) return mode == ScanMode::Validate ? 0 : i;
    i += len;
  }
  return mode == ScanMode::Validate ? 1 : size;
}

bool ScalarValidate(const unsigned char* data, size_t size) noexcept {
  return ScalarScan(data, size, ScanMode::Validate) != 0;
}

using ValidateFn = bool (*)(const unsigned char*, size_t) noexcept;

ValidateFn Function(Utf8Validator validator) noexcept {
  switch (validator) {
#if defined(__x86_64__)
    case Utf8Validator::Avx2: return ValidateUtf8Avx2;
    case Utf8Validator::Avx512: return ValidateUtf8Avx512;
#endif
    default: return ScalarValidate;
  }
}

ValidateFn Choose() noexcept {
  // The widest instruction set is tried first, so the order of this list is the order of
  // preference.
  for (Utf8Validator v : {Utf8Validator::Avx512, Utf8Validator::Avx2})
    if (Utf8ValidatorAvailable(v)) return Function(v);
  return ScalarValidate;
}

// Below a vector's width the scalar scan wins: most texts checked are short names and values.
constexpr size_t kVectorFrom = 32;

}  // namespace

bool Utf8ValidatorAvailable(Utf8Validator validator) noexcept {
  switch (validator) {
    case Utf8Validator::Scalar: return true;
#if defined(__x86_64__)
    // libgcc also checks that the system saves the wider registers (XCR0).
    case Utf8Validator::Avx2: return __builtin_cpu_supports("avx2");
    case Utf8Validator::Avx512: return __builtin_cpu_supports("avx512bw");
#endif
    default: return false;
  }
}

// Does not test for processor support itself; ask Utf8ValidatorAvailable first, or the call may
// execute an instruction the processor lacks.
bool ValidateUtf8With(Utf8Validator validator, const unsigned char* data, size_t size) noexcept {
  return Function(validator)(data, size);
}

size_t ScanUtf8(const unsigned char* data, size_t size, ScanMode mode) noexcept {
  // The vector validators return only a bool, so a request for an offset takes the scalar path
  // whatever the size.
  if (mode == ScanMode::Validate && size >= kVectorFrom) {
    static const ValidateFn chosen = Choose();
    return chosen(data, size) ? 1 : 0;
  }
  return ScalarScan(data, size, mode);
}

std::string FormatUtf8Error(std::string_view text, size_t offset) {
  std::string out = "Invalid UTF-8 at byte offset " + std::to_string(offset) + ":";
  // Shows at most four bytes, the longest a sequence can be, and stops at the end of the text.
  // "a\xFF" with offset 1 gives "Invalid UTF-8 at byte offset 1: 0xFF".
  for (size_t i = offset; i < text.size() && i < offset + 4; ++i) {
    char hex[8];
    // Without the cast a negative char would be sign-extended and print as 0xFFFFFFFF, which does
    // not fit the buffer.
    std::snprintf(hex, sizeof hex, " 0x%02X", static_cast<unsigned char>(text[i]));
    out += hex;
  }
  return out;
}

std::error_code SetUtf8Error(std::string_view text, size_t offset) noexcept {
  try {
    Utf8ErrorDetail() = FormatUtf8Error(text, offset);
  } catch (...) {
    Utf8ErrorDetail().clear();  // out of memory: the code still says "invalid"
  }
  // The value must be nonzero, because an error_code holding 0 tests as success.
  return {1, Utf8Category()};
}

std::string& Utf8ErrorDetail() noexcept {
  thread_local std::string detail;
  return detail;
}

}  // namespace detail

namespace {

bool Check(std::string_view text, std::error_code* ec) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  if (detail::ScanUtf8(p, text.size(), detail::ScanMode::Validate)) return true;
  const size_t offset = detail::ScanUtf8(p, text.size(), detail::ScanMode::Offset);
  // The detail is stored even when ec is null, so the plain bool check also replaces this thread's
  // last message.
  std::error_code code = detail::SetUtf8Error(text, offset);
  if (ec) *ec = code;
  return false;
}

}  // namespace

bool IsValidUtf8(std::string_view text) noexcept { return Check(text, nullptr); }

bool IsValidUtf8(std::string_view text, std::error_code& ec) noexcept {
  ec = std::error_code(0, std::system_category());
  return Check(text, &ec);
}

void ValidateUtf8(std::string_view text) {
  std::error_code ec;
  if (!IsValidUtf8(text, ec)) throw std::runtime_error(ec.message());
}

std::u16string Utf8ToUtf16(const std::string& text) {
  if (text.empty()) return {};
  // The conversion functions take lengths as int, so a larger size would be truncated by the cast
  // below.
  if (text.size() > static_cast<size_t>(INT_MAX))
    throw std::runtime_error("UTF-8 string too large for conversion (exceeds INT_MAX)");
  const int size = static_cast<int>(text.size());
  // Passing the explicit size keeps embedded nulls in the text and adds no terminator to the
  // count. The flag makes ill-formed input an error, reported by a count of 0.
  int count = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (count <= 0) throw std::runtime_error("Invalid UTF-8 sequence: " + std::to_string(GetLastError()));
  std::u16string out(static_cast<size_t>(count), u'\0');
  const int written = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, out.data(), count);
  if (written < 1) throw std::runtime_error("UTF-8 to UTF-16 conversion failed: " + std::to_string(GetLastError()));
  out.resize(static_cast<size_t>(written));
  return out;
}

std::string Utf16ToUtf8(const std::u16string& text) {
  if (text.empty()) return {};
  if (text.size() > static_cast<size_t>(INT_MAX))
    throw std::runtime_error("UTF-16 string too large for conversion (exceeds INT_MAX)");
  const int size = static_cast<int>(text.size());
  int count = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (count <= 0)
    throw std::runtime_error("UTF-16 to UTF-8 conversion failed (size calculation): " +
                             std::to_string(GetLastError()));
  std::string out(static_cast<size_t>(count), '\0');
  const int written = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), count, nullptr, nullptr);
  if (written < 1) throw std::runtime_error("UTF-16 to UTF-8 conversion failed: " + std::to_string(GetLastError()));
  out.resize(static_cast<size_t>(written));
  return out;
}

std::string Utf16ToUtf8(const void* data, size_t byteCount) {
  // An odd byte count cannot be whole UTF-16 units. It yields an empty string just as empty input
  // does, so the caller cannot tell the two apart.
  if (data == nullptr || byteCount == 0 || byteCount % 2 != 0) return {};
  std::u16string text(byteCount / 2, u'\0');
  // Copying lets data have any alignment; the units are taken in the machine's own byte order.
  std::memcpy(text.data(), data, byteCount);
  return Utf16ToUtf8(text);
}

}  // namespace mvk::string
