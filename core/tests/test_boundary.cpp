#include <cmath>
#include <limits>
#include <vector>

#include "check.hpp"
#include "rle_printing.hpp"
#include "tallyframe/boundary.hpp"

using namespace tallyframe;

namespace {
// An h x w mask with the rectangle rows [r0, r1), columns [c0, c1) set.
Rle rectangle(uint32_t h, uint32_t w, uint32_t r0, uint32_t r1, uint32_t c0, uint32_t c1) {
  std::vector<uint8_t> bytes(size_t{h} * w, 0);
  for (uint32_t c = c0; c < c1; ++c)
    for (uint32_t r = r0; r < r1; ++r) bytes[size_t{c} * h + r] = 1;
  return rle_encode(bytes, h, w);
}
}  // namespace

TEST(boundary_examples) {
  const Rle square = rectangle(9, 9, 2, 7, 2, 7);
  const Rle ring{{20, 5, 4, 1, 3, 1, 4, 1, 3, 1, 4, 1, 3, 1, 4, 5, 20}, 9, 9};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    Rle mask;
    double ratio;
    Rle expected;
  };
  const std::vector<Row> rows = {
      {square, 0.02, ring},   // d ~ 0.25: one pass
      {square, 0.2, square},  // d ~ 2.55: three passes, empty erosion
      {square, 0.0, ring},    // at least one pass
      {square, -3.0, ring},
      {square, nan, ring},
      {square, 1e300, square},  // huge ratios end once the erosion is empty
      {{{0, 16}, 4, 4}, 0.02, {{0, 5, 2, 2, 2, 5}, 4, 4}},  // the border counts as outside
      {{{16}, 4, 4}, 0.02, {{16}, 4, 4}},
      {{{0, 3}, 0, 5}, 0.02, {{0, 3}, 0, 5}},  // 0 x w: unchanged
      {{{7}, 7, 0}, 0.5, {{7}, 7, 0}},
  };
  for (const auto& r : rows) CHECK_EQ(rle_boundary(r.mask, r.ratio), r.expected);
}

TEST(boundary_pass_count_rounds_halves_away_from_zero) {
  // A 6 x 8 image has diagonal 10: ratio 0.25 gives d = 2.5, three passes, which
  // erode the full mask completely; two passes leave its central 2 x 4 block.
  const Rle full{{0, 48}, 6, 8};
  CHECK_EQ(rle_boundary(full, 0.25), full);
  std::vector<uint8_t> two_layers(48, 1);
  for (int c = 2; c < 6; ++c)
    for (int r = 2; r < 4; ++r) two_layers[c * 6 + r] = 0;
  CHECK_EQ(rle_boundary(full, 0.2), rle_encode(two_layers, 6, 8));
  CHECK_EQ(rle_boundary(Rle{{0, 12}, 3, 4}, 0.0), (Rle{{0, 4, 1, 2, 1, 4}, 3, 4}));
}

TEST(boundary_of_short_counts_reads_zeros) {
  // Counts summing to less than h * w decode as zeros past their end.
  CHECK_EQ(rle_boundary(Rle{{0, 16}, 5, 5}, 0.0), rle_boundary(Rle{{0, 16, 9}, 5, 5}, 0.0));
}

TEST_MAIN()
