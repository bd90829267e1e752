#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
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
  for (size_t c = 2; c < 6; ++c)
    for (size_t r = 2; r < 4; ++r) two_layers[c * 6 + r] = 0;
  CHECK_EQ(rle_boundary(full, 0.2), rle_encode(two_layers, 6, 8));
  CHECK_EQ(rle_boundary(Rle{{0, 12}, 3, 4}, 0.0), (Rle{{0, 4, 1, 2, 1, 4}, 3, 4}));
}

TEST(boundary_of_short_counts_reads_zeros) {
  // Counts summing to less than h * w decode as zeros past their end.
  CHECK_EQ(rle_boundary(Rle{{0, 16}, 5, 5}, 0.0), rle_boundary(Rle{{0, 16, 9}, 5, 5}, 0.0));
}

namespace {
// The literal algorithm: repeated 3 x 3 erosion on zero-padded grids.
Rle reference_boundary(const Rle& rle, double ratio) {
  const size_t h = rle.h, w = rle.w;
  if (h == 0 || w == 0) return rle;
  const double d = ratio * std::sqrt(static_cast<double>(h * h + w * w));
  const double rounded = std::round(d);
  const int64_t passes =
      std::max<int64_t>(std::isnan(rounded) ? 0 : static_cast<int64_t>(rounded), 1);
  std::vector<uint8_t> mask(h * w, 0);
  rle_decode_into(rle, mask);
  const size_t stride = h + 2;
  std::vector<uint8_t> src(stride * (w + 2), 0), dst(stride * (w + 2), 0);
  for (size_t c = 0; c < w; ++c)
    for (size_t r = 0; r < h; ++r) src[(c + 1) * stride + r + 1] = mask[c * h + r];
  for (int64_t pass = 0; pass < passes; ++pass) {
    for (size_t c = 1; c <= w; ++c)
      for (size_t r = 1; r <= h; ++r) {
        uint8_t all = 1;
        for (size_t nc = c - 1; nc <= c + 1; ++nc)
          for (size_t nr = r - 1; nr <= r + 1; ++nr) all &= src[nc * stride + nr] != 0;
        dst[c * stride + r] = all;
      }
    std::fill(src.begin(), src.end(), 0);
    if (pass + 1 < passes) std::swap(src, dst);
  }
  for (size_t c = 0; c < w; ++c)
    for (size_t r = 0; r < h; ++r)
      mask[c * h + r] = mask[c * h + r] && !dst[(c + 1) * stride + r + 1];
  return rle_encode(mask, rle.h, rle.w);
}
}  // namespace

TEST(boundary_equals_repeated_erosion) {
  testing::Rng rng(11);
  for (int trial = 0; trial < 1500; ++trial) {
    const uint32_t h = 1 + rng() % 30, w = 1 + rng() % 30;
    std::vector<uint8_t> bytes(size_t{h} * w, 0);
    for (int blob = 0; blob < 1 + static_cast<int>(rng() % 4); ++blob) {
      const uint32_t r0 = rng() % h, c0 = rng() % w, r1 = r0 + rng() % (h - r0 + 1),
                     c1 = c0 + rng() % (w - c0 + 1);
      for (uint32_t c = c0; c < c1; ++c)
        for (uint32_t r = r0; r < r1; ++r) bytes[size_t{c} * h + r] = 1;
    }
    if (trial % 5 == 0)
      for (auto& b : bytes) b ^= (rng() % 9 == 0);
    Rle mask = rle_encode(bytes, h, w);
    if (trial % 7 == 0 && mask.counts.size() > 2) {  // non-canonical runs: a zero-length zero run
      mask.counts.insert(mask.counts.begin() + 2, {0, 0});
    }
    if (trial % 11 == 0) mask.counts.push_back(5);  // counts past h * w are ignored
    const double ratio = (rng() % 8) * 0.025;
    CHECK_EQ(rle_boundary(mask, ratio), reference_boundary(mask, ratio));
  }
}

TEST_MAIN()
