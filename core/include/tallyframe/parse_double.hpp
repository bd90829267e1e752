// Decimal text to double, correctly rounded, for the readers' number literals.
//
// std::from_chars for double is the conversion wherever the standard library has
// it; libc++ (up to 16 at least, and the one zig links into the manylinux wheels)
// does not, and there the vendored fast_float (third_party/fast_float) stands in.
// Both round correctly, so they give the same doubles (core/tests/test_parse_double.cpp
// holds them to a table of hard cases).
//
// Out of range follows std::from_chars: a literal whose value overflows to
// infinity, or underflows to zero from a non-zero mantissa, gives
// std::errc::result_out_of_range and leaves `value` unchanged.
#pragma once

#include <charconv>
#include <cmath>
#include <system_error>

#include "fast_float/fast_float.h"

namespace tallyframe {

// fast_float's conversion with std::from_chars' out-of-range reporting. Always
// compiled, so that the tests compare it with std::from_chars where both exist.
inline std::from_chars_result parse_double_fallback(const char* first, const char* last,
                                                    double& value) {
  double parsed = 0;
  const auto result =
      fast_float::from_chars(first, last, parsed, fast_float::chars_format::general);
  if (result.ec != std::errc()) return {result.ptr, result.ec};
  if (std::isinf(parsed)) {
    // "inf" itself is in range; only a digit string that overflowed is not.
    const char* p = first;
    if (p != last && (*p == '-' || *p == '+')) ++p;
    if (p != last && *p >= '0' && *p <= '9') return {result.ptr, std::errc::result_out_of_range};
  } else if (parsed == 0) {
    for (const char* p = first; p != result.ptr && *p != 'e' && *p != 'E'; ++p) {
      if (*p >= '1' && *p <= '9') return {result.ptr, std::errc::result_out_of_range};
    }
  }
  value = parsed;
  return {result.ptr, std::errc()};
}

inline std::from_chars_result parse_double(const char* first, const char* last, double& value) {
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
  return std::from_chars(first, last, value, std::chars_format::general);
#else
  return parse_double_fallback(first, last, value);
#endif
}

}  // namespace tallyframe
