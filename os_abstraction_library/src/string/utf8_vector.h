// The vector validators, each in a unit built for its instruction set; call one only where
// `VectorValidator` chose it.
#pragma once

#include <cstddef>

namespace mvk::string::detail {

bool ValidateUtf8Avx2(const unsigned char* data, size_t size) noexcept;
bool ValidateUtf8Avx512(const unsigned char* data, size_t size) noexcept;

}  // namespace mvk::string::detail
