// The slot buffers' sizes and the views of one group in them.
#include "slot_buffers.hpp"

#include "tallyframe/error.hpp"

namespace tallyframe::detail {

// The returned spans point into this slot's buffers, so they hold only until those are resized or
// refilled. A group without a ground-truth run leaves gt_rows empty.
GroupIous SlotIous::view(const EvaluatorState& state, size_t p) const {
  const Group& group = groups[p];
  GroupIous v;
  v.dt_rows = std::span<const uint32_t>(dt_rows).subspan(dt_offset[p], detections(p));
  // Without the matrices (evaluate_slot_groups) the view has rows only.
  if (!ious.empty()) {
    v.ious =
        std::span<const double>(ious).subspan(iou_offset[p], iou_offset[p + 1] - iou_offset[p]);
  }
  if (group.gt) v.gt_rows = state.gt_groups.rows(*group.gt);
  v.image = group.image;
  return v;
}

// Needs the groups and dt_offset that prepare_slot fills. Groups with 2, 0 and 3 ground truths
// give gt_offset 0, 2, 2, 5, so total_g is 5.
void SlotEvals::allocate(const SlotIous& ious, size_t thresholds, size_t areas, bool keep_matches) {
  T = thresholds;
  keeps_matches = keep_matches;
  const size_t P = ious.size();
  gt_offset.assign(P + 1, 0);
  for (size_t p = 0; p < P; ++p) {
    gt_offset[p + 1] = gt_offset[p] + (ious.groups[p].gt ? ious.groups[p].gt->len : 0);
  }
  total_d = ious.dt_offset[P];
  total_g = gt_offset[P];
  // Every group writes all of its entries: no initial values are needed.
  dt_scores.resize(total_d);
  verdicts.resize(areas * total_d * T);
  dt_matches.resize(keep_matches ? areas * T * total_d : 0);
  dt_ignore.resize(keep_matches ? areas * T * total_d : 0);
  gt_range_ignore.resize(areas * total_g);
  gt_order.resize(areas * total_g);
}

ImageEval SlotEvals::view(const SlotIous& ious, size_t p, size_t area, MatchOutput* scratch) {
  const size_t d0 = ious.dt_offset[p], D = ious.detections(p);
  const size_t g0 = area * total_g + gt_offset[p], G = gt_offset[p + 1] - gt_offset[p];
  // Areas are the outer index, then detections, then thresholds: with T = 10, total_d = 100, area
  // 1 and d0 = 5, the group's block starts at 10 * (100 + 5) = 1050.
  const size_t v0 = T * (area * total_d + d0);
  std::span<int32_t> matches;
  std::span<uint8_t> ignored;
  if (keeps_matches) {
    matches = std::span<int32_t>(dt_matches).subspan(v0, T * D);
    ignored = std::span<uint8_t>(dt_ignore).subspan(v0, T * D);
  } else {
    check(scratch != nullptr, "slot verdicts: matches were not kept");
    // The next view taken with the same scratch reuses this memory, so a group's matches must be
    // read before then.
    scratch->dt_matches.resize(T * D);
    scratch->dt_ignore.resize(T * D);
    matches = scratch->dt_matches;
    ignored = scratch->dt_ignore;
  }
  return ImageEval{std::span<double>(dt_scores).subspan(d0, D),
                   matches,
                   ignored,
                   std::span<uint8_t>(gt_range_ignore).subspan(g0, G),
                   std::span<uint32_t>(gt_order).subspan(g0, G),
                   std::span<uint8_t>(verdicts).subspan(v0, T * D)};
}

// One subspan covers the whole slot because all verdicts of an area range lie together, in the
// order that view cuts them by group.
std::span<const uint8_t> SlotEvals::area_verdicts(size_t area) const {
  return std::span<const uint8_t>(verdicts).subspan(area * total_d * T, total_d * T);
}

std::span<const uint8_t> SlotEvals::area_gt_ignored(size_t area) const {
  return std::span<const uint8_t>(gt_range_ignore).subspan(area * total_g, total_g);
}

}  // namespace tallyframe::detail
