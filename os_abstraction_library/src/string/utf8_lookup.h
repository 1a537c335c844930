// Vector UTF-8 validation by nibble lookup (Keiser and Lemire, "Validating UTF-8 in less than one
// instruction per byte", 2021). Each byte and the one before it are classified through three
// 16-entry tables whose AND is nonzero exactly for an ill-formed pair; the bytes two and three back
// say where a continuation must stand. Written once over a small vector interface `V` and
// instantiated per instruction set in its own translation unit, compiled for that set only.
// This header includes nothing with inline code so that no such copy escapes its unit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mvk::string::detail::lookup {

constexpr uint8_t kTooShort = 1 << 0;   // lead or ASCII followed by a lead or ASCII where a continuation belongs
constexpr uint8_t kTooLong = 1 << 1;    // ASCII followed by a continuation
constexpr uint8_t kOverlong3 = 1 << 2;  // E0 80..9F
constexpr uint8_t kTooLarge = 1 << 3;   // above U+10FFFF
constexpr uint8_t kSurrogate = 1 << 4;  // ED A0..BF
constexpr uint8_t kOverlong2 = 1 << 5;  // C0, C1
constexpr uint8_t kTooLarge1000 = 1 << 6;
constexpr uint8_t kOverlong4 = 1 << 6;  // F0 80..8F
constexpr uint8_t kTwoConts = 1 << 7;   // a continuation after a continuation (allowed only where expected)
constexpr uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

// Indexed by the high nibble of the previous byte.
constexpr uint8_t kByte1High[16] = {
    kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
    kTwoConts, kTwoConts, kTwoConts, kTwoConts,
    kTooShort | kOverlong2,
    kTooShort,
    kTooShort | kOverlong3 | kSurrogate,
    kTooShort | kTooLarge | kTooLarge1000 | kOverlong4,
};
// Indexed by the low nibble of the previous byte.
constexpr uint8_t kByte1Low[16] = {
    kCarry | kOverlong3 | kOverlong2 | kOverlong4,
    kCarry | kOverlong2,
    kCarry,
    kCarry,
    kCarry | kTooLarge,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000 | kSurrogate,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
};
// Indexed by the high nibble of the byte itself.
constexpr uint8_t kByte2High[16] = {
    kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooShort, kTooShort, kTooShort, kTooShort,
};

// The errors of one vector `input` whose predecessor vector is `prev`.
template <class V>
[[gnu::always_inline]] inline typename V::Vec BlockErrors(typename V::Vec input, typename V::Vec prev,
                                                          const typename V::Tables& t) noexcept {
  const auto prev1 = V::template Prev<1>(input, prev);
  const auto special = V::And(V::And(V::Lookup(t.byte1High, V::High(prev1)), V::Lookup(t.byte1Low, V::Low(prev1))),
                              V::Lookup(t.byte2High, V::High(input)));
  // Only a byte 111xxxxx two back or 1111xxxx three back makes the byte a required continuation.
  const auto third = V::SubsU8(V::template Prev<2>(input, prev), V::Set1(0xE0 - 0x80));
  const auto fourth = V::SubsU8(V::template Prev<3>(input, prev), V::Set1(0xF0 - 0x80));
  const auto must = V::And(V::Or(third, fourth), V::Set1(0x80));
  return V::Xor(must, special);
}

// Nonzero where the vector ends inside a sequence: a lead in the last byte, a 3- or 4-byte lead in
// the one before, a 4-byte lead three from the end.
template <class V>
[[gnu::always_inline]] inline typename V::Vec Incomplete(typename V::Vec input, const typename V::Tables& t) noexcept {
  return V::SubsU8(input, t.incompleteMax);
}

template <class V>
[[gnu::always_inline]] inline bool Validate(const unsigned char* data, size_t size) noexcept {
  using Vec = typename V::Vec;
  constexpr size_t kWidth = V::kWidth;
  const typename V::Tables t = V::MakeTables();
  Vec error = V::Zero();
  Vec prev = V::Zero();
  Vec incomplete = V::Zero();
  size_t i = 0;
  for (; i + 2 * kWidth <= size; i += 2 * kWidth) {
    const Vec a = V::Load(data + i);
    const Vec b = V::Load(data + i + kWidth);
    if (V::IsAscii(V::Or(a, b))) {
      // Plain text between sequences costs one test; a sequence cut at the previous block fails here.
      error = V::Or(error, incomplete);
      incomplete = V::Zero();
    } else {
      error = V::Or(error, V::Or(BlockErrors<V>(a, prev, t), BlockErrors<V>(b, a, t)));
      incomplete = Incomplete<V>(b, t);
    }
    prev = b;
  }
  for (; i + kWidth <= size; i += kWidth) {
    const Vec a = V::Load(data + i);
    error = V::Or(error, BlockErrors<V>(a, prev, t));
    incomplete = Incomplete<V>(a, t);
    prev = a;
  }
  if (i < size) {
    // Zero padding after the last bytes: a sequence they leave open meets ASCII and fails.
    const Vec a = V::LoadPartial(data + i, size - i);
    error = V::Or(error, BlockErrors<V>(a, prev, t));
    incomplete = V::Zero();
  }
  return !V::Any(V::Or(error, incomplete));
}

}  // namespace mvk::string::detail::lookup
