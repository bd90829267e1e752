/*
 * Checks box and run-length mask overlap against worked examples, and mask overlap also against a
 * pixel count. The calls under test fill a matrix owned by the caller, with one row per detection
 * and one column per ground truth. An ordinary pair is divided by the union, a crowd pair by the
 * detection's own area, so swapping the sides can change a crowd result. Output buffers that get
 * compared start at -7, which no overlap can produce, so an entry left unwritten shows up as a
 * mismatch.
 */
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "check.hpp"
#include "rle_printing.hpp"
#include "tallyframe/error.hpp"
#include "tallyframe/iou.hpp"

using namespace tallyframe;

namespace {
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

double one_box_iou(Bbox d, Bbox g, uint8_t crowd) {
  double out = -7;
  const uint8_t flags[1] = {crowd};
  bbox_iou(std::span(&d, 1), std::span(&g, 1), flags, std::span(&out, 1));
  return out;
}

// Only InternalFault counts as a fault; an exception of another type passes through to the caller.
template <class F>
bool faults(F&& f) {
  try {
    f();
  } catch (const InternalFault&) {
    return true;
  }
  return false;
}
}  // namespace

TEST(box_pair_examples) {
  struct Row {
    Bbox dt, gt;
    uint8_t crowd;
    double expected;
  };
  // The first pair shares 5 x 5 = 25 of 100 + 100 - 25 = 175, giving 25/175. As crowd it is 25/100
  // = 0.25, and a flag of 200 acts like 1.
  const std::vector<Row> rows = {
      {{0, 0, 10, 10}, {5, 5, 10, 10}, 0, 25.0 / 175.0},
      {{0, 0, 10, 10}, {5, 5, 10, 10}, 1, 0.25},
      {{0, 0, 10, 10}, {5, 5, 10, 10}, 200, 0.25},
      {{0, 0, 10, 10}, {10, 0, 10, 10}, 0, 0.0},  // touching: ow = 0
      {{0, 0, 10, 10}, {0, 10, 10, 10}, 0, 0.0},  // touching: oh = 0
      {{3, 3, 0, 5}, {0, 0, 10, 10}, 0, 0.0},     // zero-width detection
      {{0, 0, 0, 0}, {0, 0, 0, 0}, 1, 0.0},       // empty union never divides
      {{0, 0, 4, 4}, {0, 0, 4, 4}, 0, 1.0},
      {{kNan, 0, 4, 4}, {0, 0, 4, 4}, 0, 1.0},  // min/max skip the NaN operand
      {{0, kNan, 4, 4}, {0, 0, 4, 4}, 0, 1.0},
      {{0, 0, 4, 4}, {1, 1, 2, 2}, 1, 4.0 / 16.0},
      {{kNan, 0, 4, 4}, {kNan, 0, 4, 4}, 0, 0.0},  // NaN overlap width fails ow > 0
  };
  for (const auto& r : rows) CHECK_EQ(one_box_iou(r.dt, r.gt, r.crowd), r.expected);
}

TEST(box_matrix_is_row_major_and_flags_cover_a_prefix) {
  const std::vector<Bbox> dt = {{0, 0, 10, 10}, {5, 5, 10, 10}};
  const std::vector<Bbox> gt = {{5, 5, 10, 10}, {5, 5, 10, 10}, {0, 0, 10, 10}};
  const std::vector<uint8_t> crowd = {0, 1};  // gt 2 has no flag: not crowd
  std::vector<double> out(6, -7);
  bbox_iou(dt, gt, crowd, out);
  // Detection 0 gives 25/175 against gt 0, but 0.25 against the identical gt 1, which is crowd.
  // Its 1.0 against gt 2 ends the first row of three.
  CHECK_EQ(out, (std::vector<double>{25.0 / 175.0, 0.25, 1.0, 1.0, 1.0, 25.0 / 175.0}));
}

TEST(empty_sides_write_nothing) {
  const std::vector<Bbox> boxes = {{0, 0, 1, 1}};
  // An empty side means a matrix of no entries, so both places must keep their -7.
  std::vector<double> out(2, -7);
  bbox_iou({}, boxes, {}, out);
  bbox_iou(boxes, {}, {}, out);
  const std::vector<uint32_t> rows = {0};
  const std::vector<uint8_t> flags = {0};
  bbox_iou_selected(boxes, boxes, {}, rows, flags, out);
  bbox_iou_selected(boxes, boxes, rows, {}, flags, out);
  CHECK_EQ(out, (std::vector<double>{-7, -7}));
}

TEST(selected_rows_pick_boxes_and_crowd_flags) {
  const std::vector<Bbox> dt = {{100, 100, 1, 1}, {0, 0, 10, 10}, {5, 5, 10, 10}};
  const std::vector<Bbox> gt = {{5, 5, 10, 10}, {50, 50, 1, 1}, {0, 0, 10, 10}};
  const std::vector<uint8_t> crowd = {1, 0, 0};
  const std::vector<uint32_t> dt_rows = {2, 1};
  // Row 0 is picked twice, which is allowed. Crowd flags are looked up by ground-truth row, not by
  // place in this list: columns 0 and 2 are both crowd, hence 0.25 at both ends of the second
  // output row.
  const std::vector<uint32_t> gt_rows = {0, 2, 0};
  std::vector<double> out(6, -7);
  bbox_iou_selected(dt, gt, dt_rows, gt_rows, crowd, out);
  CHECK_EQ(out, (std::vector<double>{1.0, 25.0 / 175.0, 1.0, 0.25, 1.0, 0.25}));
}

TEST(selected_rows_out_of_range_are_internal_faults) {
  const std::vector<Bbox> boxes = {{0, 0, 1, 1}, {0, 0, 2, 2}};
  const std::vector<uint8_t> one_flag = {0};
  const std::vector<uint8_t> two_flags = {0, 0};
  // With two boxes, row 1 is the last valid one and 2 the first beyond. past_flags names an
  // existing box that has no flag: a fault here, whereas bbox_iou takes a missing flag as not
  // crowd.
  const std::vector<uint32_t> ok = {1}, far = {2}, past_flags = {1};
  std::vector<double> out(4);
  CHECK(faults([&] { bbox_iou_selected(boxes, boxes, far, ok, two_flags, out); }));
  CHECK(faults([&] { bbox_iou_selected(boxes, boxes, ok, far, two_flags, out); }));
  CHECK(faults([&] { bbox_iou_selected(boxes, boxes, ok, past_flags, one_flag, out); }));
  // Ground-truth rows are validated even with no detections.
  CHECK(faults([&] { bbox_iou_selected(boxes, boxes, {}, far, two_flags, out); }));
  CHECK(!faults([&] { bbox_iou_selected(boxes, boxes, ok, ok, two_flags, out); }));
  // The same valid rows need one output entry, so an empty output span is a fault too.
  CHECK(faults([&] { bbox_iou_selected(boxes, boxes, ok, ok, two_flags, std::span<double>()); }));
}

namespace {
// Counts alternate between unset and set pixels, starting with unset. A sets pixels 0, 1, 4, 5 and
// B sets 5, 6, 9, 10; they share only pixel 5, so their IoU is 1 / (4 + 4 - 1) = 1/7, or 1/4 as
// crowd.
const Rle kA{{0, 2, 2, 2, 10}, 4, 4};
const Rle kB{{5, 2, 2, 2, 5}, 4, 4};

// The default prune of 0 skips no pair, because a pair is pruned only when its upper bound lies
// below the threshold.
std::vector<double> mask_iou(std::vector<const Rle*> dt, std::vector<const Rle*> gt,
                             std::vector<uint8_t> crowd, double prune = 0) {
  std::vector<double> out(dt.size() * gt.size(), -7);
  rle_iou(dt, gt, crowd, prune, out);
  return out;
}
}  // namespace

TEST(mask_pair_examples) {
  const Rle wide{{0, 2, 2, 2, 14}, 4, 5};  // 4 x 5, box overlaps A's
  const Rle far_wide{{18, 2}, 4, 5};       // 4 x 5, box disjoint from A's
  const Rle no_counts{{}, 4, 4};
  const Rle empty_mask{{16}, 4, 4};
  // Sets pixels 3 to 6. A walk that stopped at the first zero-length run would miss all four.
  const Rle with_empty_runs{{1, 0, 2, 4, 0, 0, 9}, 4, 4};
  struct Row {
    const Rle *dt, *gt;
    uint8_t crowd;
    double prune;
    double expected;
  };
  // Box overlap is decided before the sizes are compared, so masks of different sizes give -1 only
  // if their boxes overlap, and 0 otherwise.
  const std::vector<Row> rows = {
      {&kA, &kB, 0, 0, 1.0 / 7.0},
      {&kA, &kB, 1, 0, 0.25},
      {&kB, &kA, 1, 0, 0.25},
      {&kA, &kA, 0, 0, 1.0},
      {&kA, &wide, 0, 0, -1.0},      // sizes differ, boxes overlap
      {&kA, &far_wide, 0, 0, 0.0},   // sizes differ, boxes disjoint
      {&no_counts, &kA, 0, 0, 0.0},  // box [0, 0, 0, 0]
      {&empty_mask, &kA, 1, 0, 0.0},
      {&kA, &kB, 0, 0.5, 0.0},                          // bound 1/7 < 0.5: pruned
      {&kA, &kB, 0, 1.0 / 7.0, 1.0 / 7.0},              // threshold not above the bound: exact
      {&kA, &kB, 1, 0.3, 0.0},                          // crowd bound 1/4 < 0.3
      {&kA, &kB, 0, -1.0, 1.0 / 7.0},                   // negative threshold: no pruning
      {&with_empty_runs, &with_empty_runs, 0, 0, 1.0},  // empty runs do not end the walk
  };
  for (const auto& r : rows)
    CHECK_EQ(mask_iou({r.dt}, {r.gt}, {r.crowd}, r.prune), (std::vector<double>{r.expected}));
}

TEST(mask_matrix_layout_and_missing_flags) {
  // Two flags for three columns: column 2 counts as not crowd, so B against A in column 1 gives
  // 1/4 while A against B in column 2 gives 1/7.
  CHECK_EQ(mask_iou({&kA, &kB}, {&kB, &kA, &kB}, {0, 1}),
           (std::vector<double>{1.0 / 7.0, 1.0, 1.0 / 7.0, 1.0, 0.25, 1.0}));
  CHECK_EQ(mask_iou({}, {&kA}, {}), std::vector<double>{});
  std::vector<double> out(1, -7);
  rle_iou({}, std::vector<const Rle*>{&kA}, {}, 0, out);
  rle_iou(std::vector<const Rle*>{&kA}, {}, {}, 0, out);
  CHECK_EQ(out, std::vector<double>{-7});
}

// Counts with different totals compare as if the shorter list were padded with
// zeros: the intersection is taken where both have pixels, the union over all.
TEST(mask_iou_of_unequal_totals_pads_with_zeros) {
  const Rle short_ones{{0, 4}, 4, 4};          // pixels 0..3, sums to 4
  const Rle long_mask{{2, 4, 10}, 4, 4};       // pixels 2..5
  const Rle spills_over{{2, 4, 10, 6}, 4, 4};  // pixels 2..5 and 16..21 (past h * w)
  // Both masks have pixels 2 and 3, and together they cover 0 to 5, hence 2/6.
  CHECK_EQ(mask_iou({&short_ones}, {&long_mask}, {0}), (std::vector<double>{2.0 / 6.0}));
  CHECK_EQ(mask_iou({&long_mask}, {&short_ones}, {0}), (std::vector<double>{2.0 / 6.0}));
  // The six pixels past the image still count in the union, 4 + 6 = 10. In the crowd case below,
  // the divisor is the detection's area of 4, so they have no effect.
  CHECK_EQ(mask_iou({&spills_over}, {&long_mask}, {0}), (std::vector<double>{4.0 / 10.0}));
  CHECK_EQ(mask_iou({&long_mask}, {&spills_over}, {1}), (std::vector<double>{1.0}));
}

// The interval walk agrees with a pixel-by-pixel count on random masks.
TEST(mask_iou_matches_decoded_pixels) {
  testing::Rng rng(5);
  for (int trial = 0; trial < 500; ++trial) {
    const uint32_t h = 1 + rng() % 20, w = 1 + rng() % 20;
    std::vector<uint8_t> a(h * w), b(h * w);
    const unsigned density = 1 + rng() % 8;
    for (size_t i = 0; i < a.size(); ++i) {
      // Each pixel repeats the previous one unless a 1 in density draw flips it. Density 1
      // alternates on every pixel, and density 8 gives long runs.
      a[i] = (i ? a[i - 1] : 0) ^ (rng() % density == 0);
      b[i] = (i ? b[i - 1] : 0) ^ (rng() % density == 0);
    }
    const Rle ra = rle_encode(a, h, w), rb = rle_encode(b, h, w);
    // The sums are whole numbers of at most 400, which doubles hold exactly, so only the final
    // division can round.
    double inter = 0, uni = 0, area_a = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      inter += a[i] & b[i];
      uni += a[i] | b[i];
      area_a += a[i];
    }
    const uint8_t crowd = rng() % 2;
    const Bbox box_a = rle_to_bbox(ra), box_b = rle_to_bbox(rb);
    // Strict comparisons, so boxes that merely touch do not overlap.
    const bool boxes_overlap = box_a.x < box_b.x + box_b.w && box_b.x < box_a.x + box_a.w &&
                               box_a.y < box_b.y + box_b.h && box_b.y < box_a.y + box_a.h;
    // Testing inter first avoids 0/0 when both masks are empty. The box condition mirrors rle_iou,
    // which gives 0 for disjoint boxes.
    double expected = inter == 0 || !boxes_overlap ? 0.0 : inter / (crowd ? area_a : uni);
    CHECK_EQ(mask_iou({&ra}, {&rb}, {crowd}), std::vector<double>{expected});
  }
}

TEST_MAIN()
