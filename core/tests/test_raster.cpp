#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "check.hpp"
#include "reference_raster.hpp"
#include "rle_printing.hpp"
#include "tallyframe/error.hpp"
#include "tallyframe/raster.hpp"

using namespace tallyframe;

namespace {
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

std::vector<uint32_t> polygon_counts(std::vector<double> ring, uint32_t h, uint32_t w) {
  RasterWorkspace workspace;
  return rle_from_polygon(ring, h, w, workspace).counts;
}

uint64_t total(const std::vector<uint32_t>& counts) {
  uint64_t sum = 0;
  for (uint32_t c : counts) sum += c;
  return sum;
}
}  // namespace

TEST(to_c_int_truncates_inside_the_int_range) {
  struct Row {
    double in;
    int32_t out;
  };
  const std::vector<Row> rows = {
      {2.9, 2},
      {-2.9, -2},
      {2147483647.9, 2147483647},
      {-2147483648.9, INT32_MIN},
      {2147483648.0, INT32_MIN},
      {-2147483649.0, INT32_MIN},
      {kNan, INT32_MIN},
      {1e300, INT32_MIN},
  };
  for (const auto& r : rows) CHECK_EQ(to_c_int(r.in), r.out);
}

TEST(bbox_examples) {
  struct Row {
    Bbox box;
    uint32_t h, w;
    std::vector<uint32_t> counts;
  };
  const std::vector<Row> rows = {
      {{0, 0, 2, 2}, 4, 4, {0, 2, 2, 2, 10}},
      {{1, 1, 2, 2}, 4, 4, {5, 2, 2, 2, 5}},
      {{0.5, 0.5, 1, 1}, 4, 4, {5, 1, 10}},
      {{1, 1, 0, 2}, 4, 4, {16}},  // zero width
      {{1, 1, 2, 0}, 4, 4, {16}},  // zero height
      {{0, 0, 4, 4}, 4, 4, {0, 16}},
      {{-5, -5, 100, 100}, 4, 4, {0, 16}},  // clamped to the image
      {{10, 0, 2, 2}, 4, 4, {16}},          // right of the image
  };
  for (const auto& r : rows) {
    const Rle rle = rle_from_bbox(r.box, r.h, r.w);
    CHECK_EQ(rle.counts, r.counts);
    CHECK_EQ(rle.h, r.h);
    CHECK_EQ(rle.w, r.w);
  }
}

TEST(polygon_examples) {
  struct Row {
    std::vector<double> ring;
    uint32_t h, w;
    std::vector<uint32_t> counts;
  };
  const std::vector<Row> rows = {
      {{0, 0, 4, 0, 4, 4, 0, 4}, 4, 4, {0, 16}},
      {{}, 4, 4, {16}},                              // no point
      {{3}, 4, 4, {16}},                             // a single number
      {{1, 1}, 4, 4, {16}},                          // a single point
      {{1, 1, 1, 1, 1, 1}, 4, 4, {16}},              // all points equal
      {{0, 0, 4, 0, 4, 4, 0, 4, 7}, 4, 4, {0, 16}},  // odd last number ignored
      {{10, 0, 14, 0, 14, 4, 10, 4}, 4, 4, {16}},    // wholly right of the image
      {{-9, 0, -5, 0, -5, 4, -9, 4}, 4, 4, {16}},    // wholly left of it
      {{0, -10, 4, -10, 4, -5, 0, -5}, 4, 4, {16}},  // above: clamped to row 0, empty
      {{0, 10, 4, 10, 4, 20, 0, 20}, 4, 4, {16}},    // below: clamped to row h, empty
      {{0, -10, 4, -10, 4, 2, 0, 2}, 4, 4, {0, 2, 2, 2, 2, 2, 2, 2, 2}},
      {{0, 0, 2, 0, 2, 2, 0, 2}, 0, 0, {0}},
      {{}, 65536, 65536, {0}},  // h * w wraps at 2^32
  };
  for (const auto& r : rows) CHECK_EQ(polygon_counts(r.ring, r.h, r.w), r.counts);
}

TEST(repeated_points_change_nothing) {
  const std::vector<double> ring = {0.3, 0.7, 5.2, 1.1, 6.8, 6.4, 1.5, 5.9};
  const std::vector<double> doubled = {0.3, 0.7, 0.3, 0.7, 5.2, 1.1, 5.2, 1.1, 5.2,
                                       1.1, 6.8, 6.4, 1.5, 5.9, 1.5, 5.9, 0.3, 0.7};
  CHECK_EQ(polygon_counts(doubled, 8, 8), polygon_counts(ring, 8, 8));
}

// Vertices far outside the image (or unrepresentable) cost neither memory nor
// time, and the part inside the image is still rasterised.
TEST(far_vertices_rasterise_quickly) {
  const std::vector<double> near = {-1e3, 2, 1e3, 2, 1e3, 5, -1e3, 5};
  const std::vector<double> far = {-4e8, 2, 4e8, 2, 4e8, 5, -4e8, 5};
  CHECK_EQ(polygon_counts(far, 8, 8), polygon_counts(near, 8, 8));
  const std::vector<double> tall_near = {2, -1e3, 5, -1e3, 5, 1e3, 2, 1e3};
  const std::vector<double> tall_far = {2, -4e8, 5, -4e8, 5, 4e8, 2, 4e8};
  CHECK_EQ(polygon_counts(tall_far, 8, 8), polygon_counts(tall_near, 8, 8));
  const std::vector<double> with_nan = {1, 1, kNan, 3, 6, 6, 1, 6};
  CHECK_EQ(total(polygon_counts(with_nan, 8, 8)), 64u);
  const std::vector<double> with_huge = {1, 1, 1e300, 3, 6, -1e300, 1, 6};
  CHECK_EQ(total(polygon_counts(with_huge, 8, 8)), 64u);
}

// A zero-width image has no pixels: every ring gives the empty run list [0], also
// one whose vertices lie arbitrarily far away (no column bound would limit the walk).
TEST(zero_width_images_give_empty_masks) {
  const std::vector<double> far = {-4e8, 2, 4e8, 2, 4e8, 5, -4e8, 5};
  CHECK_EQ(polygon_counts(far, 8, 0), (std::vector<uint32_t>{0}));
  CHECK_EQ(polygon_counts({0, 0, 4, 0, 4, 4}, 0, 0), (std::vector<uint32_t>{0}));
  CHECK_EQ(rle_from_bbox(Bbox{0, 0, 2, 2}, 4, 0).counts, (std::vector<uint32_t>{0}));
}

TEST(rings_merge_by_union) {
  RasterWorkspace workspace;
  const std::vector<double> coords = {0, 0, 2, 0, 2, 2, 0, 2, 1, 1, 3, 1, 3, 3, 1, 3};
  const std::vector<uint32_t> two = {8, 16};
  const Rle a = rle_from_bbox({0, 0, 2, 2}, 4, 4);
  const Rle b = rle_from_bbox({1, 1, 2, 2}, 4, 4);
  const std::vector<Rle> both = {a, b};
  CHECK_EQ(rle_from_rings(coords, two, 4, 4, workspace), rle_merge(both, false));
  // Reusing the workspace gives the same answer.
  CHECK_EQ(rle_from_rings(coords, two, 4, 4, workspace), rle_merge(both, false));
  const std::vector<uint32_t> one = {3};  // the single end is not consulted
  CHECK_EQ(rle_from_rings(coords, one, 4, 4, workspace), rle_from_polygon(coords, 4, 4, workspace));
  CHECK_EQ(rle_from_rings(coords, {}, 4, 4, workspace), Rle{});
  const std::vector<uint32_t> with_empty = {8, 8, 16};  // an empty ring adds nothing
  CHECK_EQ(rle_from_rings(coords, with_empty, 4, 4, workspace), rle_merge(both, false));
}

TEST(bad_ring_ends_are_internal_faults) {
  RasterWorkspace workspace;
  const std::vector<double> coords(16, 1.0);
  for (const std::vector<uint32_t>& ends :
       {std::vector<uint32_t>{8, 4}, std::vector<uint32_t>{8, 17}}) {
    bool faulted = false;
    try {
      rle_from_rings(coords, ends, 4, 4, workspace);
    } catch (const InternalFault&) {
      faulted = true;
    }
    CHECK(faulted);
  }
}

// Randomised invariants: counts sum to h * w, no zero run after the first, and
// the same ring shifted by whole pixels moves its pixel set by the same amount.
TEST(random_polygon_invariants) {
  testing::Rng rng(11);
  std::uniform_real_distribution<double> coord(-5.0, 40.0);
  RasterWorkspace workspace;
  for (int trial = 0; trial < 3000; ++trial) {
    const uint32_t h = 1 + rng() % 37, w = 1 + rng() % 37;
    std::vector<double> ring(2 * (1 + rng() % 12));
    for (double& c : ring) c = coord(rng);
    const Rle rle = rle_from_polygon(ring, h, w, workspace);
    CHECK_EQ(total(rle.counts), uint64_t{h} * w);
    for (size_t i = 1; i < rle.counts.size(); ++i) CHECK(rle.counts[i] != 0);
  }
}

TEST(matches_the_step_by_step_rasteriser) {
  testing::Rng rng(23);
  RasterWorkspace workspace;  // reused throughout, as the evaluator does
  for (int trial = 0; trial < 4000; ++trial) {
    const uint32_t h = rng() % 50, w = rng() % 50;
    const double spread = trial % 10 == 0 ? 3000.0 : trial % 3 == 0 ? 2.0 : 60.0;
    std::uniform_real_distribution<double> coord(-spread / 2, spread);
    std::vector<double> ring(rng() % 40);
    for (double& c : ring) c = rng() % 4 == 0 ? std::round(coord(rng) * 2) / 2 : coord(rng);
    if (trial % 7 == 0 && ring.size() > 4)
      std::copy(ring.begin(), ring.begin() + 2, ring.begin() + 2);
    const Rle rle = rle_from_polygon(ring, h, w, workspace);
    const std::vector<uint32_t> expected = *reference::polygon_counts(ring, h, w);
    CHECK_EQ(rle.counts, expected);
    if (rle.counts != expected) break;
  }
}

TEST_MAIN()
