// Inputs the fuzz targets under fuzz/ singled out, kept as unit tests: the edges
// of number conversion, long counts-string values, zero-length runs in the IoU
// walk, and rasterising with non-finite coordinates.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "tallyframe/error.hpp"
#include "tallyframe/iou.hpp"
#include "tallyframe/json_reader.hpp"
#include "tallyframe/raster.hpp"
#include "tallyframe/rle.hpp"

using namespace tallyframe;

namespace {

// The double of a lone number document, or the error message.
std::string read_double(std::string_view text, double& value) {
  JsonReader reader(text.data(), text.size());
  try {
    value = reader.read_number().as_double();
    reader.expect_end();
    return "";
  } catch (const UserError& error) {
    return error.message;
  }
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

// from_chars reports out-of-range both for overflow and for underflow; the
// literal decides which, right at the edges of the double range.
TEST(number_conversion_at_the_range_edges) {
  const double min_subnormal = std::numeric_limits<double>::denorm_min();
  struct Case {
    const char* text;
    double value;
  };
  const Case cases[] = {
      {"4.9e-324", min_subnormal},
      {"2.5e-324", min_subnormal},  // rounds up to the smallest subnormal
      {"2.4e-324", 0.0},            // underflows
      {"-2.4e-324", -0.0},
      {"0.000001e-318", 0.0},
      {"1e-400", 0.0},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"0.1e309", 1e308},
      {"17976931348623157e292", std::numeric_limits<double>::max()},
  };
  for (const Case& c : cases) {
    double value = 7;
    CHECK_EQ(read_double(c.text, value), std::string());
    CHECK(same_bits(value, c.value));
  }
  for (const char* text : {"1.797693134862315808e308", "1e309", "-1e309", "100000e304"}) {
    double value = 0;
    CHECK_EQ(read_double(text, value),
             "number out of range at line 1 column " + std::to_string(std::strlen(text)));
  }
}

// Pull mode and skip mode end at the same byte for strings that stop the
// word-at-a-time scanner at every offset within a word.
TEST(pull_and_skip_end_together_around_escapes) {
  for (size_t pad = 0; pad < 17; ++pad) {
    const std::string doc = "[\"" + std::string(pad, 'a') + "\\\"\\u00e9\\ud83d\\ude00" +
                            std::string(pad, 'b') + "\", \"" + std::string(pad, 'c') + "\"]";
    JsonReader pull(doc.data(), doc.size());
    std::string scratch;
    pull.enter_array();
    bool first = true;
    std::vector<std::string> texts;
    while (pull.array_next(first)) texts.emplace_back(pull.read_string(scratch).text);
    pull.array_end();
    CHECK_EQ(texts.size(), size_t{2});
    CHECK_EQ(texts[0],
             std::string(pad, 'a') + "\"\xC3\xA9\xF0\x9F\x98\x80" + std::string(pad, 'b'));
    CHECK_EQ(texts[1], std::string(pad, 'c'));
    JsonReader skip(doc.data(), doc.size());
    CHECK_EQ(skip.skip_value_span(), (ByteSpan{0, doc.size()}));
    CHECK_EQ(pull.offset(), doc.size());
  }
}

// Values longer than 64 bits keep their low bits; the groups beyond are read and
// dropped, and the sign of the last group does not reach past bit 63.
TEST(counts_string_values_beyond_64_bits) {
  CHECK_EQ(rle_from_string(std::string_view("ooooooooooooooo1"), UINT32_MAX, 1).counts,
           (std::vector<uint32_t>{4294967295u}));
  CHECK_EQ(rle_from_string(std::string_view("PPPPPPPPPPPP@"), 1, 1).counts,
           (std::vector<uint32_t>{0}));
  CHECK_EQ(rle_from_string(std::string_view("oo"), 1024, 1).counts,
           (std::vector<uint32_t>{1023}));  // cut off
  // Any counts survive the round trip through the string.
  const std::vector<uint32_t> counts{0, 4294967295u, 0, 1, 4294967295u, 4294967294u, 7};
  CHECK_EQ(rle_from_string(rle_to_string(Rle{counts, 1, 1}), UINT32_MAX, UINT32_MAX).counts,
           counts);
}

// The interval walk of the mask IoU steps over zero-length runs.
TEST(mask_iou_with_zero_length_runs) {
  const Rle a{{1, 0, 0, 1}, 2, 1};  // pixel 1 set, written with an empty run pair
  const Rle b{{1, 1}, 2, 1};
  const Rle c{{0, 1, 0, 0, 1}, 2, 1};  // pixel 0 set
  const Rle* dt[] = {&a, &c};
  const Rle* gt[] = {&b, &a};
  double out[4] = {-5, -5, -5, -5};
  rle_iou(dt, gt, {}, 0.0, out);
  CHECK_EQ(out[0], 1.0);
  CHECK_EQ(out[1], 1.0);
  CHECK_EQ(out[2], 0.0);
  CHECK_EQ(out[3], 0.0);
}

// Non-finite and huge coordinates rasterise to a complete mask for w >= 1.
TEST(polygon_with_non_finite_coordinates_sums_to_the_image) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::vector<double>> rings = {
      {nan, 1, 3, 3, 1, 4},
      {1.6733657733085247e308, 33.25, 31.25, -2298.875, 15.25, 56.75},
      {0, 0, inf, 0, inf, -inf, 2, 2},
      {2, 2, 2, 2, 2, 2},
  };
  RasterWorkspace workspace;
  for (const auto& ring : rings) {
    for (const uint32_t w : {1u, 3u, 17u}) {
      const Rle mask = rle_from_polygon(ring, 5, w, workspace);
      uint64_t sum = 0;
      for (uint32_t count : mask.counts) sum += count;
      CHECK_EQ(sum, uint64_t{5} * w);
    }
  }
}

TEST_MAIN()
