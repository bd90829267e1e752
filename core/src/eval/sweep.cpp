// A group's overlaps without its IoU matrix: in a crowded image a detection
// overlaps a few of thousands of ground truths, and the dense matrix of such a
// group costs far more than the pairs that matter.
#include <algorithm>
#include <cmath>

#include "tallyframe/error.hpp"
#include "tallyframe/eval.hpp"
#include "tallyframe/iou.hpp"
#include "tallyframe/thread_pool.hpp"

namespace tallyframe {

namespace {

// Below this many pairs the dense matrix is as quick as sorting for a sweep.
constexpr size_t kMinSweepPairs = size_t{1} << 12;
// Boxes between two looks at the stop flag in a large group.
constexpr size_t kStopCheckBoxes = 256;

bool finite_box(const Bbox& b) {
  return std::isfinite(b.x) && std::isfinite(b.y) && std::isfinite(b.w) && std::isfinite(b.h) &&
         std::isfinite(b.x + b.w) && std::isfinite(b.y + b.h);
}

const std::vector<Bbox>* box_column(const Geometry& geometry) {
  if (const auto* boxes = std::get_if<Boxes>(&geometry)) return &boxes->boxes;
  if (const auto* shared = std::get_if<SharedBoxes>(&geometry)) return shared->boxes.get();
  return nullptr;
}

}  // namespace

bool sweep_may_take(const EvalParams& params, size_t D, size_t G) {
  if (D == 0 || G == 0 || D * G < kMinSweepPairs) return false;
  if (params.iou_type != IouType::kBbox && params.iou_type != IouType::kSegm) return false;
  // Pairs left out have IoU 0, which must be below every threshold; a NaN
  // threshold gives minus infinity here.
  return lowest_overlap(params) > 0;
}

bool find_overlaps_by_sweep(const EvaluatorState& state, std::span<const uint32_t> dt_rows,
                            std::span<const uint32_t> gt_rows, Overlaps& out, IouScratch& scratch) {
  const size_t D = dt_rows.size(), G = gt_rows.size();
  if (!sweep_may_take(state.params, D, G)) return false;
  const IouType type = state.params.iou_type;
  const double lowest = lowest_overlap(state.params);

  // Both sides' boxes, detections first: the boxes themselves, or the masks'.
  std::vector<Bbox>& boxes = scratch.sweep_boxes;
  std::vector<uint32_t>& areas = scratch.sweep_areas;
  boxes.resize(D + G);
  const std::vector<Rle>* dt_masks = nullptr;
  const std::vector<Rle>* gt_masks = nullptr;
  if (type == IouType::kBbox) {
    const std::vector<Bbox>* dt_boxes = box_column(state.dt.geometry);
    const std::vector<Bbox>* gt_boxes = box_column(state.gt.geometry);
    check(dt_boxes != nullptr && gt_boxes != nullptr, "geometry kind does not match the iou type");
    for (size_t d = 0; d < D; ++d) {
      check(dt_rows[d] < dt_boxes->size(), "bbox sweep: detection row out of range");
      boxes[d] = (*dt_boxes)[dt_rows[d]];
    }
    for (size_t g = 0; g < G; ++g) {
      check(gt_rows[g] < gt_boxes->size(), "bbox sweep: ground-truth row out of range");
      boxes[D + g] = (*gt_boxes)[gt_rows[g]];
    }
  } else {
    const auto* dt_geometry = std::get_if<Masks>(&state.dt.geometry);
    const auto* gt_geometry = std::get_if<Masks>(&state.gt.geometry);
    check(dt_geometry != nullptr && gt_geometry != nullptr,
          "geometry kind does not match the iou type");
    dt_masks = &dt_geometry->masks;
    gt_masks = &gt_geometry->masks;
    areas.resize(D + G);
    for (size_t i = 0; i < D + G; ++i) {
      const uint32_t row = i < D ? dt_rows[i] : gt_rows[i - D];
      const std::vector<Rle>& masks = i < D ? *dt_masks : *gt_masks;
      check(row < masks.size(), "mask sweep: mask row out of range");
      boxes[i] = rle_to_bbox(masks[row]);
      areas[i] = rle_area(masks[row]);
    }
  }
  for (uint32_t row : gt_rows)
    check(row < state.gt.iscrowd.size(), "sweep: crowd flag out of range");
  // With every bound finite, the pair tests below and the kernels' `> 0` tests agree.
  for (const Bbox& box : boxes) {
    if (!finite_box(box)) return false;
  }

  // Each side in order of its left edges; a box without width or height overlaps
  // nothing.
  auto order = [&](size_t begin, size_t end, std::vector<std::pair<double, uint32_t>>& sorted) {
    sorted.clear();
    for (size_t i = begin; i < end; ++i) {
      const Bbox& b = boxes[i];
      if (b.x + b.w > b.x && b.y + b.h > b.y) sorted.emplace_back(b.x, static_cast<uint32_t>(i));
    }
    std::sort(sorted.begin(), sorted.end());
  };
  order(0, D, scratch.sweep_dt_order);
  order(D, D + G, scratch.sweep_gt_order);

  // Sweep the left edges: a box that opens pairs with the other side's open boxes
  // whose right edge lies beyond its left edge (those that do not are closed for
  // good), then opens. Every pair whose x-ranges overlap meets once.
  const double prune = prune_floor(state.params);
  auto& pairs = scratch.sweep_pairs;
  pairs.clear();
  auto& open_dt = scratch.sweep_open_dt;
  auto& open_gt = scratch.sweep_open_gt;
  open_dt.clear();
  open_gt.clear();
  const bool large = D * G >= (size_t{1} << 20);
  const auto& dt_order = scratch.sweep_dt_order;
  const auto& gt_order = scratch.sweep_gt_order;
  size_t i = 0, j = 0, seen = 0;
  while (i < dt_order.size() || j < gt_order.size()) {
    if (large && ++seen % kStopCheckBoxes == 0 && parallel_stop_requested()) {
      out.gts.clear();
      out.values.clear();
      out.starts.assign(D + 1, 0);
      return true;
    }
    const bool take_dt =
        j == gt_order.size() || (i < dt_order.size() && dt_order[i].first <= gt_order[j].first);
    const uint32_t self = take_dt ? dt_order[i++].second : gt_order[j++].second;
    const Bbox& a = boxes[self];
    std::vector<uint32_t>& others = take_dt ? open_gt : open_dt;
    for (size_t k = 0; k < others.size();) {
      const uint32_t other = others[k];
      const Bbox& b = boxes[other];
      if (!(b.x + b.w > a.x)) {
        others[k] = others.back();
        others.pop_back();
        continue;
      }
      ++k;
      if (!(b.y < a.y + a.h && a.y < b.y + b.h)) continue;
      const uint32_t d = take_dt ? self : other;
      const uint32_t g = (take_dt ? other : self) - static_cast<uint32_t>(D);
      const bool crowd = state.gt.iscrowd[gt_rows[g]] != 0;
      const Bbox& db = boxes[d];
      const Bbox& gb = boxes[D + g];
      const double iou =
          dt_masks == nullptr
              ? bbox_pair_iou(db, db.w * db.h, gb, gb.w * gb.h, crowd)
              : rle_pair_iou((*dt_masks)[dt_rows[d]], db, areas[d], (*gt_masks)[gt_rows[g]], gb,
                             areas[D + g], crowd, prune);
      if (!(iou < lowest)) pairs.push_back({d, g, iou});
    }
    (take_dt ? open_dt : open_gt).push_back(self);
  }

  // By detection, then by ground truth in group order, as find_overlaps lists them.
  std::sort(pairs.begin(), pairs.end(),
            [](const auto& x, const auto& y) { return x.d != y.d ? x.d < y.d : x.g < y.g; });
  out.gts.clear();
  out.values.clear();
  out.starts.assign(D + 1, 0);
  size_t next = 0;
  for (size_t d = 0; d < D; ++d) {
    out.starts[d] = out.gts.size();
    for (; next < pairs.size() && pairs[next].d == d; ++next) {
      out.gts.push_back(pairs[next].g);
      out.values.push_back(pairs[next].iou);
    }
  }
  out.starts[D] = out.gts.size();
  return true;
}

}  // namespace tallyframe
