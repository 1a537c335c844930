// Built with -mavx2; called only where the processor has AVX2.
#if defined(__x86_64__)
#include <immintrin.h>

#include "utf8_lookup.h"
#include "utf8_vector.h"

namespace mvk::string::detail {
namespace {

// Supplies the 32-byte operations from which lookup::Validate is built; it holds no state of its
// own.
struct Avx2 {
  using Vec = __m256i;
  static constexpr size_t kWidth = 32;
  struct Tables {
    Vec byte1High, byte1Low, byte2High, incompleteMax;
  };

  // The byte shuffle looks up within each 128-bit half separately, so both halves need the same 16
  // entries.
  static Vec Table(const uint8_t (&t)[16]) noexcept {
    const __m128i half = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
    return _mm256_broadcastsi128_si256(half);
  }
  static Tables MakeTables() noexcept {
    alignas(32) uint8_t max[32];
    // Saturating subtraction of these limits leaves a nonzero byte only where the limit is
    // exceeded, which 0xFF never is. At index 30, E2 leaves 3 because its third byte is still to
    // come, while C3 leaves 0 because its continuation fits at index 31.
    for (int i = 0; i < 32; ++i) max[i] = 0xFF;
    max[29] = 0xF0 - 1;
    max[30] = 0xE0 - 1;
    max[31] = 0xC0 - 1;
    return {Table(lookup::kByte1High), Table(lookup::kByte1Low), Table(lookup::kByte2High),
            _mm256_load_si256(reinterpret_cast<const Vec*>(max))};
  }
  static Vec Zero() noexcept { return _mm256_setzero_si256(); }
  static Vec Set1(int v) noexcept { return _mm256_set1_epi8(static_cast<char>(v)); }
  static Vec Load(const unsigned char* p) noexcept { return _mm256_loadu_si256(reinterpret_cast<const Vec*>(p)); }
  static Vec LoadPartial(const unsigned char* p, size_t n) noexcept {
    alignas(32) unsigned char buffer[32] = {};
    // Going through the zeroed buffer avoids reading past the text; n must not exceed 32.
    __builtin_memcpy(buffer, p, n);
    return _mm256_load_si256(reinterpret_cast<const Vec*>(buffer));
  }
  static Vec And(Vec a, Vec b) noexcept { return _mm256_and_si256(a, b); }
  static Vec Or(Vec a, Vec b) noexcept { return _mm256_or_si256(a, b); }
  static Vec Xor(Vec a, Vec b) noexcept { return _mm256_xor_si256(a, b); }
  static Vec SubsU8(Vec a, Vec b) noexcept { return _mm256_subs_epu8(a, b); }
  // There is no shift for single bytes, so the mask removes the bits that came from the
  // neighbouring byte.
  static Vec High(Vec a) noexcept { return _mm256_and_si256(_mm256_srli_epi16(a, 4), Set1(0x0F)); }
  static Vec Low(Vec a) noexcept { return _mm256_and_si256(a, Set1(0x0F)); }
  static Vec Lookup(Vec table, Vec index) noexcept { return _mm256_shuffle_epi8(table, index); }
  // The vector moved k bytes later, its first k bytes taken from the end of `prev`.
  template <int k>
  static Vec Prev(Vec input, Vec prev) noexcept {
    // alignr also works per 128-bit half, so the permute first builds [high half of prev, low half
    // of input]. With k = 1, byte 0 becomes prev[31] and byte 16 becomes input[15].
    return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(prev, input, 0x21), 16 - k);
  }
  static bool IsAscii(Vec a) noexcept { return _mm256_movemask_epi8(a) == 0; }
  static bool Any(Vec a) noexcept { return !_mm256_testz_si256(a, a); }
};

}  // namespace

bool ValidateUtf8Avx2(const unsigned char* data, size_t size) noexcept {
  return lookup::Validate<Avx2>(data, size);
}

}  // namespace mvk::string::detail
#endif
