// Per-group IoU: the best detections of a group against its ground truths, by
// the kernel of the iou type's row (iou_type.hpp).
#include <algorithm>

#include "tallyframe/error.hpp"
#include "tallyframe/eval.hpp"
#include "tallyframe/iou_type.hpp"
#include "tallyframe/score_order.hpp"
#include "tallyframe/thread_pool.hpp"

namespace tallyframe {

namespace {

// Pairs between two looks at the stop flag while one group's IoUs are computed.
constexpr size_t kStopCheckPairs = size_t{1} << 20;

}  // namespace

size_t group_detection_count(const Group& group, uint64_t cap) {
  if (!group.dt) return 0;
  return static_cast<size_t>(std::min<uint64_t>(group.dt->len, cap));
}

void rank_group_detections(const EvaluatorState& state, const Group& group,
                           std::span<uint32_t> dt_rows, IouScratch& scratch) {
  const size_t D = group_detection_count(group, detection_cap(state.params));
  check(dt_rows.size() == D, "group IoU: detection row buffer has the wrong size");
  if (D > 0) {
    check(size_t(group.dt->start) + group.dt->len <= state.dt_groups.order.size(),
          "group IoU: detection run out of bounds");
    const auto rows = state.dt_groups.rows(*group.dt);
    auto& ranked = scratch.ranked;
    ranked.clear();
    for (uint32_t p = 0; p < rows.size(); ++p) {
      check(rows[p] < state.dt.scores.size(), "group IoU: detection score out of bounds");
      ranked.emplace_back(state.dt.scores[rows[p]], p);
    }
    // Positions make the order total, so these equal a stable sort by score.
    if (D < ranked.size()) {
      std::partial_sort(ranked.begin(), ranked.begin() + static_cast<ptrdiff_t>(D), ranked.end(),
                        RankedPairBefore{});
    } else {
      std::sort(ranked.begin(), ranked.end(), RankedPairBefore{});
    }
    for (size_t i = 0; i < D; ++i) dt_rows[i] = rows[ranked[i].second];
  }
}

void compute_ranked_group_ious(const EvaluatorState& state, const Group& group,
                               std::span<const uint32_t> dt_rows, std::span<double> ious,
                               IouScratch& scratch) {
  const size_t D = group_detection_count(group, detection_cap(state.params));
  check(dt_rows.size() == D, "group IoU: detection row buffer has the wrong size");
  std::span<const uint32_t> gt_rows;
  if (group.gt) {
    check(size_t(group.gt->start) + group.gt->len <= state.gt_groups.order.size(),
          "group IoU: ground-truth run out of bounds");
    gt_rows = state.gt_groups.rows(*group.gt);
  }
  const size_t G = gt_rows.size();
  check(ious.size() == D * G, "group IoU: matrix buffer has the wrong size");
  if (D == 0 || G == 0) return;
  check(same_geometry_kind(state.dt.geometry, state.gt.geometry),
        "ground truth and detection geometry kinds disagree");
  const IouTypeTraits& iou_type = iou_type_traits(state.params.iou_type);
  check(geometry_kind(state.gt.geometry) == iou_type.geometry,
        "geometry kind does not match the iou type");
  std::fill(ious.begin(), ious.end(), 0.0);

  // A group of a hundred million pairs takes a second or more: it is computed in
  // blocks of detections, and a cancelled call (whose IoUs are discarded) stops
  // between them.
  const size_t block = std::max<size_t>(1, kStopCheckPairs / G);
  for (size_t d0 = 0; d0 < D; d0 += block) {
    if (d0 > 0 && parallel_stop_requested()) return;
    const size_t n = std::min(block, D - d0);
    iou_type.kernel(state, dt_rows.subspan(d0, n), gt_rows, ious.subspan(d0 * G, n * G), scratch);
  }
}

void compute_group_ious(const EvaluatorState& state, const Group& group,
                        std::span<uint32_t> dt_rows, std::span<double> ious, IouScratch& scratch) {
  const size_t D = group_detection_count(group, detection_cap(state.params));
  const size_t G = group.gt ? group.gt->len : 0;
  check(dt_rows.size() == D, "group IoU: detection row buffer has the wrong size");
  check(ious.size() == D * G, "group IoU: matrix buffer has the wrong size");
  rank_group_detections(state, group, dt_rows, scratch);
  compute_ranked_group_ious(state, group, dt_rows, ious, scratch);
}

}  // namespace tallyframe
