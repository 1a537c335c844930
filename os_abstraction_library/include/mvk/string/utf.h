// UTF-8 / UTF-16 conversion and strict UTF-8 validation.
#pragma once

#include <mvk/export.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

namespace mvk::string {

// Strict: ill-formed UTF-8 throws std::runtime_error.
MVK_HOSTKIT_API std::u16string Utf8ToUtf16(const std::string& text);
// Lenient: an unpaired surrogate becomes U+FFFD.
MVK_HOSTKIT_API std::string Utf16ToUtf8(const std::u16string& text);
// UTF-16 in a raw buffer of byteCount bytes; null, empty or odd counts give "".
MVK_HOSTKIT_API std::string Utf16ToUtf8(const void* data, size_t byteCount);

MVK_HOSTKIT_API bool IsValidUtf8(std::string_view text) noexcept;
MVK_HOSTKIT_API bool IsValidUtf8(std::string_view text, std::error_code& ec) noexcept;
MVK_HOSTKIT_API void ValidateUtf8(std::string_view text);

namespace detail {

enum class ScanMode { Validate = 0, Offset = 1 };

// Validate: 1 when valid, 0 when not. Offset: bytes before the first ill-formed sequence.
MVK_HOSTKIT_API size_t ScanUtf8(const unsigned char* data, size_t size, ScanMode mode) noexcept;
MVK_HOSTKIT_API std::string FormatUtf8Error(std::string_view text, size_t offset);
MVK_HOSTKIT_API std::error_code SetUtf8Error(std::string_view text, size_t offset) noexcept;
MVK_HOSTKIT_API std::string& Utf8ErrorDetail() noexcept;

// The validators behind IsValidUtf8: the fastest one this processor runs is chosen once.
enum class Utf8Validator { Scalar, Avx2, Avx512 };
MVK_HOSTKIT_API bool Utf8ValidatorAvailable(Utf8Validator validator) noexcept;
// Only for a validator that is available.
MVK_HOSTKIT_API bool ValidateUtf8With(Utf8Validator validator, const unsigned char* data, size_t size) noexcept;

}  // namespace detail
}  // namespace mvk::string
