// Built with -mavx512bw; called only where the processor and the system have AVX-512BW.
#if defined(__x86_64__)
#include <immintrin.h>

#include "utf8_lookup.h"
#include "utf8_vector.h"

namespace mvk::string::detail {
namespace {

struct Avx512 {
  using Vec = __m512i;
  static constexpr size_t kWidth = 64;
  struct Tables {
    Vec byte1High, byte1Low, byte2High, incompleteMax;
  };

  static Vec Table(const uint8_t (&t)[16]) noexcept {
    return _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
  }
  static Tables MakeTables() noexcept {
    alignas(64) uint8_t max[64];
    for (int i = 0; i < 64; ++i) max[i] = 0xFF;
    max[61] = 0xF0 - 1;
    max[62] = 0xE0 - 1;
    max[63] = 0xC0 - 1;
    return {Table(lookup::kByte1High), Table(lookup::kByte1Low), Table(lookup::kByte2High),
            _mm512_load_si512(max)};
  }
  static Vec Zero() noexcept { return _mm512_setzero_si512(); }
  static Vec Set1(int v) noexcept { return _mm512_set1_epi8(static_cast<char>(v)); }
  static Vec Load(const unsigned char* p) noexcept { return _mm512_loadu_si512(p); }
  // Masked-off bytes read as zero and are never touched, so no page past the end is read.
  static Vec LoadPartial(const unsigned char* p, size_t n) noexcept {
    return _mm512_maskz_loadu_epi8(~0ULL >> (64 - n), p);  // 0 < n < 64
  }
  static Vec And(Vec a, Vec b) noexcept { return _mm512_and_si512(a, b); }
  static Vec Or(Vec a, Vec b) noexcept { return _mm512_or_si512(a, b); }
  static Vec Xor(Vec a, Vec b) noexcept { return _mm512_xor_si512(a, b); }
  static Vec SubsU8(Vec a, Vec b) noexcept { return _mm512_subs_epu8(a, b); }
  static Vec High(Vec a) noexcept { return _mm512_and_si512(_mm512_srli_epi16(a, 4), Set1(0x0F)); }
  static Vec Low(Vec a) noexcept { return _mm512_and_si512(a, Set1(0x0F)); }
  static Vec Lookup(Vec table, Vec index) noexcept { return _mm512_shuffle_epi8(table, index); }
  // Lanes [prev 3, input 0, 1, 2], then each lane joined to the input's: the last k bytes of the
  // lane before, then the first 16 - k of its own.
  template <int k>
  static Vec Prev(Vec input, Vec prev) noexcept {
    return _mm512_alignr_epi8(input, _mm512_alignr_epi64(input, prev, 6), 16 - k);
  }
  static bool IsAscii(Vec a) noexcept { return _mm512_movepi8_mask(a) == 0; }
  static bool Any(Vec a) noexcept { return _mm512_test_epi8_mask(a, a) != 0; }
};

}  // namespace

bool ValidateUtf8Avx512(const unsigned char* data, size_t size) noexcept {
  return lookup::Validate<Avx512>(data, size);
}

}  // namespace mvk::string::detail
#endif
