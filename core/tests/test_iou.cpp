#include <cmath>
#include <limits>
#include <vector>

#include "check.hpp"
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
  const std::vector<Row> rows = {
      {{0, 0, 10, 10}, {5, 5, 10, 10}, 0, 25.0 / 175.0},
      {{0, 0, 10, 10}, {5, 5, 10, 10}, 1, 0.25},
      {{0, 0, 10, 10}, {5, 5, 10, 10}, 200, 0.25},
      {{0, 0, 10, 10}, {10, 0, 10, 10}, 0, 0.0},  // touching: ow = 0
      {{0, 0, 10, 10}, {0, 10, 10, 10}, 0, 0.0},  // touching: oh = 0
      {{3, 3, 0, 5}, {0, 0, 10, 10}, 0, 0.0},     // zero-width detection
      {{0, 0, 0, 0}, {0, 0, 0, 0}, 1, 0.0},       // empty union never divides
      {{0, 0, 4, 4}, {0, 0, 4, 4}, 0, 1.0},
      {{kNan, 0, 4, 4}, {0, 0, 4, 4}, 0, 1.0},    // min/max skip the NaN operand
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
  CHECK_EQ(out, (std::vector<double>{25.0 / 175.0, 0.25, 1.0, 1.0, 1.0, 25.0 / 175.0}));
}

TEST(empty_sides_write_nothing) {
  const std::vector<Bbox> boxes = {{0, 0, 1, 1}};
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
  const std::vector<uint32_t> gt_rows = {0, 2, 0};
  std::vector<double> out(6, -7);
  bbox_iou_selected(dt, gt, dt_rows, gt_rows, crowd, out);
  CHECK_EQ(out, (std::vector<double>{1.0, 25.0 / 175.0, 1.0, 0.25, 1.0, 0.25}));
}

TEST(selected_rows_out_of_range_are_internal_faults) {
  const std::vector<Bbox> boxes = {{0, 0, 1, 1}, {0, 0, 2, 2}};
  const std::vector<uint8_t> one_flag = {0};
  const std::vector<uint8_t> two_flags = {0, 0};
  const std::vector<uint32_t> ok = {1}, far = {2}, past_flags = {1};
  std::vector<double> out(4);
  CHECK(faults([&] { bbox_iou_selected(boxes, boxes, far, ok, two_flags, out); }));
  CHECK(faults([&] { bbox_iou_selected(boxes, boxes, ok, far, two_flags, out); }));
  CHECK(faults([&] { bbox_iou_selected(boxes, boxes, ok, past_flags, one_flag, out); }));
  // Ground-truth rows are validated even with no detections.
  CHECK(faults([&] { bbox_iou_selected(boxes, boxes, {}, far, two_flags, out); }));
  CHECK(!faults([&] { bbox_iou_selected(boxes, boxes, ok, ok, two_flags, out); }));
  CHECK(faults([&] { bbox_iou_selected(boxes, boxes, ok, ok, two_flags, std::span<double>()); }));
}

TEST_MAIN()
