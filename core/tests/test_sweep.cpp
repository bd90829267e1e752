// Overlaps found by the sweep against those of the dense IoU matrix: the same
// ground truths per detection, in the same order, with the same IoUs to the bit,
// on crowded groups full of touching, stacked, empty and crowd boxes, for boxes
// and masks; and the groups the sweep must leave to the matrix.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "tallyframe/eval.hpp"
#include "tallyframe/raster.hpp"
#include "tallyframe/rle.hpp"

using namespace tallyframe;

namespace {

EvalParams crowd_params(std::vector<double> thresholds, IouType type) {
  EvalParams p;
  p.img_ids = {100};
  p.cat_ids = {10};
  p.iou_thrs = std::move(thresholds);
  p.rec_thrs = {0.0, 0.5, 1.0};
  p.max_dets = {10000};
  p.area_rng = {{0, 1e10}};
  p.iou_type = type;
  return p;
}

// A box on a grid of 8-pixel cells (so neighbours share edges exactly), a copy
// of an earlier one, one without width or height, one of negative width, or a
// free one.
Bbox crowded_box(testing::Rng& rng, const std::vector<Bbox>& earlier) {
  auto uniform = [&](double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
  };
  switch (rng() % 6) {
    case 0:
      return {8.0 * (rng() % 12), 8.0 * (rng() % 12), 8.0 * (1 + rng() % 2), 8};
    case 1:
      if (!earlier.empty()) return earlier[rng() % earlier.size()];
      [[fallthrough]];
    case 2:
      return {uniform(0, 90), uniform(0, 90), rng() % 2 ? 0.0 : uniform(1, 9), 0};
    case 3:
      return {uniform(0, 90), uniform(0, 90), -uniform(1, 9), uniform(1, 9)};
    default:
      return {uniform(0, 90), uniform(0, 90), uniform(0.5, 30), uniform(0.5, 30)};
  }
}

// One group of `count` ground truths and as many detections, boxes or masks of
// the boxes (clipped to a 100 x 100 image).
std::unique_ptr<EvaluatorState> crowded_group(uint32_t seed, size_t count, EvalParams params) {
  testing::Rng rng(seed);
  auto state = std::make_unique<EvaluatorState>();
  const bool masks = params.iou_type == IouType::kSegm;
  state->params = std::move(params);
  std::vector<Bbox> gt_boxes, dt_boxes;
  for (size_t i = 0; i < count; ++i) {
    gt_boxes.push_back(crowded_box(rng, gt_boxes));
    state->gt.ids.push_back(int64_t(i + 1));
    state->gt.areas.push_back(100);
    state->gt.iscrowd.push_back(rng() % 10 == 0);
    state->gt.ignore.push_back(state->gt.iscrowd.back());
    state->gt.image_index.push_back(0);
    state->gt.category_index.push_back(0);
  }
  for (size_t i = 0; i < count; ++i) {
    // Half near a ground truth, the rest anywhere.
    Bbox box = crowded_box(rng, gt_boxes);
    if (rng() % 2 == 0) {
      box = gt_boxes[rng() % count];
      box.x += double(int(rng() % 5) - 2);
      box.w += double(rng() % 3);
    }
    dt_boxes.push_back(box);
    state->dt.ids.push_back(int64_t(i + 1));
    state->dt.scores.push_back(double(rng() % 7) / 7);
    state->dt.areas.push_back(100);
    state->dt.unmatched_ignore.push_back(0);
    state->dt.image_index.push_back(0);
    state->dt.category_index.push_back(0);
  }
  if (masks) {
    auto rasterise = [](const std::vector<Bbox>& boxes) {
      Masks out;
      for (const Bbox& b : boxes) {
        Rle rle = rle_from_bbox(b, 100, 100);
        out.masks.push_back(std::move(rle));
      }
      return out;
    };
    state->gt.geometry = rasterise(gt_boxes);
    state->dt.geometry = rasterise(dt_boxes);
  } else {
    state->gt.geometry = Boxes{gt_boxes};
    state->dt.geometry = Boxes{dt_boxes};
  }
  build_group_indexes(*state);
  return state;
}

void expect(bool ok, const std::string& what) {
  if (!ok) std::fprintf(stderr, "  in: %s\n", what.c_str());
  CHECK(ok);
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The dense road's overlaps and the sweep's; false when the sweep declined.
bool compare_roads(const EvaluatorState& state, const std::string& what) {
  std::vector<Group> groups;
  slot_groups(state.gt_groups, state.dt_groups, 0, groups);
  CHECK(groups.size() == 1);
  const Group& group = groups[0];
  const size_t D = group.dt->len, G = group.gt->len;
  std::vector<uint32_t> rows(D);
  std::vector<double> ious(D * G);
  IouScratch scratch;
  compute_group_ious(state, group, rows, ious, scratch);
  Overlaps dense, swept;
  find_overlaps(state.params, ious, D, G, dense);
  if (!find_overlaps_by_sweep(state, rows, state.gt_groups.rows(*group.gt), swept, scratch)) {
    return false;
  }
  expect(dense.starts == swept.starts, what);
  expect(dense.gts == swept.gts, what);
  bool values = dense.values.size() == swept.values.size();
  for (size_t i = 0; values && i < dense.values.size(); ++i) {
    values = same_bits(dense.values[i], swept.values[i]);
  }
  expect(values, what);
  return true;
}

}  // namespace

TEST(sweep_finds_the_dense_overlaps) {
  const std::vector<std::vector<double>> thresholds = {
      {0.5, 0.55, 0.6, 0.65, 0.7, 0.75, 0.8, 0.85, 0.9, 0.95}, {1e-12, 0.5}, {1.0}};
  for (IouType type : {IouType::kBbox, IouType::kSegm}) {
    for (const auto& t : thresholds) {
      for (uint32_t seed = 1; seed <= 4; ++seed) {
        const std::string what = std::string(type == IouType::kBbox ? "bbox" : "segm") + " seed " +
                                 std::to_string(seed) + " lowest " + std::to_string(t.front());
        auto state = crowded_group(seed, 150, crowd_params(t, type));
        expect(compare_roads(*state, what), what + ": the sweep declined");
      }
    }
  }
}

TEST(sweep_leaves_to_the_matrix_what_it_cannot_decide) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::vector<double> thresholds;
    size_t count;
    Bbox odd_box;  // replaces the first ground truth's box when its w is not 0
    IouType type = IouType::kBbox;
  };
  const std::vector<Case> cases = {
      {"a threshold of 0 takes disjoint pairs", {0.0, 0.5}, 150, {0, 0, 0, 0}},
      {"a negative threshold", {-0.5}, 150, {0, 0, 0, 0}},
      {"a NaN threshold takes every pair", {nan, 0.5}, 150, {0, 0, 0, 0}},
      {"a small group", {0.5}, 40, {0, 0, 0, 0}},
      {"a NaN coordinate", {0.5}, 150, {nan, 1, 5, 5}},
      {"an infinite width", {0.5}, 150, {1, 1, inf, 5}},
      {"a right edge beyond the doubles", {0.5}, 150, {1e308, 1, 1.7e308, 5}},
      {"boundary IoU", {0.5}, 150, {0, 0, 0, 0}, IouType::kBoundary},
  };
  for (const Case& c : cases) {
    const IouType build_type = c.type == IouType::kBoundary ? IouType::kBbox : c.type;
    auto state = crowded_group(7, c.count, crowd_params(c.thresholds, build_type));
    if (c.odd_box.w != 0) std::get<Boxes>(state->gt.geometry).boxes[0] = c.odd_box;
    state->params.iou_type = c.type;
    std::vector<Group> groups;
    slot_groups(state->gt_groups, state->dt_groups, 0, groups);
    std::vector<uint32_t> rows(groups[0].dt->len);
    IouScratch scratch;
    rank_group_detections(*state, groups[0], rows, scratch);
    Overlaps out;
    out.starts = {42};
    expect(
        !find_overlaps_by_sweep(*state, rows, state->gt_groups.rows(*groups[0].gt), out, scratch),
        c.what);
    expect(out.starts == std::vector<size_t>{42}, c.what);
  }
  // A finite box far away is swept, and agrees.
  auto state = crowded_group(7, 150, crowd_params({0.5}, IouType::kBbox));
  std::get<Boxes>(state->gt.geometry).boxes[0] = {1e300, 1e300, 1e299, 1e299};
  CHECK(compare_roads(*state, "a box far away"));
}

TEST_MAIN()
