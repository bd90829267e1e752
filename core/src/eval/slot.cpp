// IoU and matching phases over all groups of one category slot.
#include "slot.hpp"

#include "tallyframe/error.hpp"
#include "tallyframe/thread_pool.hpp"

namespace tallyframe::detail {

namespace {
constexpr size_t kMinGroupsPerTask = 64;
}

GroupIous SlotIous::view(const EvaluatorState& state, size_t p) const {
  const Group& group = groups[p];
  GroupIous v;
  v.dt_rows = std::span<const uint32_t>(dt_rows).subspan(dt_offset[p], detections(p));
  v.ious = std::span<const double>(ious).subspan(iou_offset[p], iou_offset[p + 1] - iou_offset[p]);
  if (group.gt) v.gt_rows = state.gt_groups.rows(*group.gt);
  v.image = group.image;
  return v;
}

void compute_slot_ious(const EvaluatorState& state, size_t slot, SlotIous& out) {
  slot_groups(state.gt_groups, state.dt_groups, slot, out.groups);
  const size_t P = out.groups.size();
  const uint64_t cap = detection_cap(state.params);
  out.dt_offset.assign(P + 1, 0);
  out.iou_offset.assign(P + 1, 0);
  for (size_t p = 0; p < P; ++p) {
    const Group& group = out.groups[p];
    const size_t D = group_detection_count(group, cap);
    const size_t G = group.gt ? group.gt->len : 0;
    out.dt_offset[p + 1] = out.dt_offset[p] + D;
    out.iou_offset[p + 1] = out.iou_offset[p] + D * G;
  }
  out.dt_rows.assign(out.dt_offset[P], 0);
  out.ious.assign(out.iou_offset[P], 0.0);
  parallel_for(P, kMinGroupsPerTask, [&](size_t begin, size_t end) {
    IouScratch scratch;
    for (size_t p = begin; p < end && !parallel_stop_requested(); ++p) {
      std::span<uint32_t> rows(out.dt_rows.data() + out.dt_offset[p], out.detections(p));
      std::span<double> ious(out.ious.data() + out.iou_offset[p],
                             out.iou_offset[p + 1] - out.iou_offset[p]);
      compute_group_ious(state, out.groups[p], rows, ious, scratch);
    }
  });
}

void SlotEvals::allocate(const SlotIous& ious, size_t thresholds) {
  T = thresholds;
  const size_t P = ious.size();
  gt_offset.assign(P + 1, 0);
  for (size_t p = 0; p < P; ++p) {
    gt_offset[p + 1] = gt_offset[p] + (ious.groups[p].gt ? ious.groups[p].gt->len : 0);
  }
  const size_t total_d = ious.dt_offset[P];
  dt_scores.assign(total_d, 0.0);
  dt_matches.assign(T * total_d, -1);
  dt_ignore.assign(T * total_d, 0);
  gt_range_ignore.assign(gt_offset[P], 0);
  gt_order.assign(gt_offset[P], 0);
}

ImageEval SlotEvals::view(const SlotIous& ious, size_t p) {
  const size_t d0 = ious.dt_offset[p], D = ious.detections(p);
  const size_t g0 = gt_offset[p], G = gt_offset[p + 1] - g0;
  return ImageEval{std::span<double>(dt_scores).subspan(d0, D),
                   std::span<int32_t>(dt_matches).subspan(T * d0, T * D),
                   std::span<uint8_t>(dt_ignore).subspan(T * d0, T * D),
                   std::span<uint8_t>(gt_range_ignore).subspan(g0, G),
                   std::span<uint32_t>(gt_order).subspan(g0, G)};
}

void match_slot(const EvaluatorState& state, const SlotIous& ious, size_t area, SlotEvals& evals) {
  parallel_for(ious.size(), kMinGroupsPerTask, [&](size_t begin, size_t end) {
    MatchScratch scratch;
    for (size_t p = begin; p < end && !parallel_stop_requested(); ++p)
      match_group(state, ious.view(state, p), area, evals.view(ious, p), scratch);
  });
}

}  // namespace tallyframe::detail
