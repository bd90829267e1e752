// parse_double: the fallback conversion (fast_float) gives the doubles that
// std::from_chars gives, and both report out of range alike.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string_view>
#include <system_error>

#include "check.hpp"
#include "tallyframe/parse_double.hpp"

using tallyframe::parse_double;
using tallyframe::parse_double_fallback;
using tallyframe::testing::rows;

namespace {

#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
// This constant only skips checks at run time. by_std needs the same condition as an #if, because
// a call to a missing overload would not compile.
constexpr bool kStdFromChars = true;
#else
constexpr bool kStdFromChars = false;
#endif

// The value is kept as bits so that -0.0 and 0.0 count as different, which comparing doubles would
// not show.
struct Parsed {
  uint64_t bits;
  std::errc ec;
  size_t used;
};

template <class Parse>
Parsed parse_with(Parse parse, std::string_view text) {
  double value = -7.0;  // out of range must leave it unchanged
  const auto result = parse(text.data(), text.data() + text.size(), value);
  // The end pointer becomes a count of characters read, which can be compared between conversions
  // and with the literal's length.
  return {std::bit_cast<uint64_t>(value), result.ec, static_cast<size_t>(result.ptr - text.data())};
}

Parsed by_std(std::string_view text) {
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
  // The lambda is needed because std::from_chars is overloaded and its bare name cannot be deduced
  // as a template argument.
  return parse_with(
      [](const char* first, const char* last, double& value) {
        return std::from_chars(first, last, value, std::chars_format::general);
      },
      text);
#else
  (void)text;
  // This is a placeholder and not a result, so callers must test kStdFromChars before they compare
  // it.
  return {};
#endif
}

// Correctly rounded values (hex literals are exact) of literals that trip naive
// conversions: halfway cases at the 53rd bit, long mantissas, the ends of the
// normal and subnormal ranges.
struct Case {
  const char* text;
  double value;
};
// 9007199254740993 is 2^53 + 1, halfway between 2^53 and 2^53 + 2, and the tie goes to the even
// mantissa, 2^53. 9007199254740995 is also a tie and goes up to 2^53 + 4. Likewise the long
// literal ending in 125 is exactly 1 + 2^-53 and gives 1, while the one ending in 126 lies just
// above the tie and gives the next double.
const Case kHardCases[] = {
    {"0.1", 0x1.999999999999ap-4},
    {"9007199254740993", 0x1.0000000000000p+53},
    {"9007199254740995", 0x1.0000000000002p+53},
    {"2.2250738585072011e-308", 0x0.fffffffffffffp-1022},
    {"2.2250738585072012e-308", 0x1.0000000000000p-1022},
    {"2.2250738585072014e-308", 0x1.0000000000000p-1022},
    {"1.7976931348623157e308", 0x1.fffffffffffffp+1023},
    {"1.7976931348623158e308", 0x1.fffffffffffffp+1023},
    {"4.9406564584124654e-324", 0x0.0000000000001p-1022},
    {"2.4703282292062328e-324", 0x0.0000000000001p-1022},
    {"1e-310", 0x0.012688b70e62bp-1022},
    {"-1e-310", -0x0.012688b70e62bp-1022},
    {"1e23", 0x1.52d02c7e14af6p+76},
    {"8.589973e9", 0x1.00004b0400000p+33},
    {"7.038531e-26", 0x1.5c87fb0000000p-84},
    {"1448997445238699", 0x1.4976c0803feacp+50},
    {"3.0517578125e-05", 0x1.0000000000000p-15},
    {"0.30000000000000000000000000000000000000000001", 0x1.3333333333333p-2},
    {"1.00000000000000011102230246251565404236316680908203125", 0x1.0000000000000p+0},
    {"1.00000000000000011102230246251565404236316680908203126", 0x1.0000000000001p+0},
    {"123456789012345678901234567890e-30", 0x1.f9add3746f65fp-4},
    {"0.000000000000000000000000000000000000000000000000000000000000001e61", 0x1.47ae147ae147bp-7},
    {"-0.0", -0x0.0p+0},
    {"0e999", 0x0.0p+0},
};

// Overflow to infinity and underflow to zero from a non-zero mantissa.
const char* const kOutOfRange[] = {
    "1e400", "-1e400", "1.7976931348623159e308", "1e-400", "-1e-400", "2.4703282292062327e-324",
};

}  // namespace

TEST(hard_cases_convert_to_the_correctly_rounded_double) {
  for (const auto& c : rows(kHardCases)) {
    const Parsed fallback = parse_with(parse_double_fallback, c.text);
    CHECK(fallback.ec == std::errc());
    CHECK_EQ(fallback.bits, std::bit_cast<uint64_t>(c.value));
    // The whole literal must be consumed; a conversion that stopped early could still give the
    // right value when the rest is zeros.
    CHECK_EQ(fallback.used, std::strlen(c.text));
    CHECK_EQ(parse_with(parse_double, c.text).bits, fallback.bits);
    if (kStdFromChars) CHECK_EQ(by_std(c.text).bits, fallback.bits);
  }
}

TEST(out_of_range_is_reported_and_leaves_the_value) {
  // The entries sit next to accepted ones: 2.4703282292062328e-324 still rounds up to the smallest
  // subnormal, but the same literal ending in 7 falls below half of it and is out of range. A zero
  // mantissa, as in 0e999, is no underflow.
  for (const char* text : rows(kOutOfRange)) {
    const Parsed fallback = parse_with(parse_double_fallback, text);
    CHECK(fallback.ec == std::errc::result_out_of_range);
    // Finding the bits of -7.0, the value parse_with starts from, proves that nothing was written.
    CHECK_EQ(fallback.bits, std::bit_cast<uint64_t>(-7.0));
    CHECK(parse_with(parse_double, text).ec == std::errc::result_out_of_range);
    if (kStdFromChars) CHECK(by_std(text).ec == std::errc::result_out_of_range);
  }
}

TEST(conversion_stops_where_the_literal_ends) {
  const Parsed parsed = parse_with(parse_double_fallback, "12.5e1,3");
  CHECK(parsed.ec == std::errc());
  CHECK_EQ(parsed.bits, std::bit_cast<uint64_t>(125.0));
  // "12.5e1" is six characters, so the returned pointer stands on the comma.
  CHECK_EQ(parsed.used, size_t{6});
  CHECK(parse_with(parse_double_fallback, "x1").ec == std::errc::invalid_argument);
}

// Every finite double's shortest text (std::to_chars) and its 17-digit text read
// back as that double, by both conversions.
TEST(random_doubles_read_back_exactly) {
  // The fixed seed makes a failure repeatable.
  std::mt19937_64 random(29);
  char text[64];
  for (int i = 0; i < 200000; ++i) {
    // Random bit patterns, unlike random values, spread over all exponents and reach subnormals.
    // About one in 2048 is an infinity or a NaN and is skipped.
    const uint64_t bits = random();
    const double value = std::bit_cast<double>(bits);
    if (!std::isfinite(value)) continue;
    for (const bool shortest : {true, false}) {
      // A precision of 16 means 16 digits after the point, 17 in all, which is enough to identify
      // any double. The longest such text has 24 characters, well within the buffer.
      const auto written = shortest ? std::to_chars(text, text + sizeof text, value)
                                    : std::to_chars(text, text + sizeof text, value,
                                                    std::chars_format::scientific, 16);
      // std::to_chars writes no terminating null, so the length has to come from the returned
      // pointer.
      const std::string_view literal(text, static_cast<size_t>(written.ptr - text));
      const Parsed fallback = parse_with(parse_double_fallback, literal);
      CHECK_EQ(fallback.bits, bits);
      if (kStdFromChars) CHECK_EQ(by_std(literal).bits, bits);
    }
  }
}

TEST_MAIN()
