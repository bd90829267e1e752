// Per-instance verdicts at one (threshold, area range, detection limit).
#include <algorithm>
#include <string>

#include "slot.hpp"
#include "tallyframe/error.hpp"
#include "tallyframe/eval.hpp"
#include "tallyframe/thread_pool.hpp"

namespace tallyframe {

namespace {

// Lists what became of each reported detection and each ground truth at one threshold, area range
// and detection limit. per_instance checks the two indexes, then slot_verdicts handles each
// category slot on the pool: it computes the slot's IoUs, matches each group at every threshold
// and reads out the row for t_idx. Both results are parallel columns, where entry n of each column
// describes the same instance. The slots' columns are joined at the end.
template <class T>
void append(std::vector<T>& to, std::vector<T>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// All of a group's detections are matched and the limit is applied to the output only. That is
// sound because matching is greedy in detection order, so a later detection cannot change an
// earlier one's match.
InstanceVerdicts slot_verdicts(const EvaluatorState& state, size_t slot, uint64_t t_idx,
                               uint64_t a_idx, uint64_t max_det) {
  const EvalParams& params = state.params;
  const size_t T = params.iou_thrs.size();
  detail::SlotIous ious;
  detail::compute_slot_ious(state, slot, ious, nullptr);
  check(!params.use_cats || slot < params.cat_ids.size(),
        "per_instance: category slot out of range");
  // Without categories the slot number names no category, so -1 is reported.
  const int64_t category_id = params.use_cats ? params.cat_ids[slot] : -1;

  InstanceVerdicts out;
  DetectionVerdicts& dts = out.detections;
  GroundTruthVerdicts& gts = out.ground_truths;
  std::vector<double> dt_scores;
  std::vector<int32_t> dt_matches;
  std::vector<uint8_t> dt_ignore, gt_range_ignore, matched;
  std::vector<uint32_t> gt_order;
  MatchScratch scratch;
  // A stopped call throws once this slot returns; what it leaves is never read.
  for (size_t p = 0; p < ious.size() && !parallel_stop_requested(); ++p) {
    const GroupIous group = ious.view(state, p);
    const size_t D = group.dt_rows.size(), G = group.gt_rows.size();
    // match_group checks that these buffers have exactly these sizes, so they are resized for
    // every group; assign reuses their capacity from one group to the next.
    dt_scores.assign(D, 0.0);
    dt_matches.assign(T * D, -1);
    dt_ignore.assign(T * D, 0);
    gt_range_ignore.assign(G, 0);
    gt_order.assign(G, 0);
    match_group(state, group, a_idx,
                ImageEval{dt_scores, dt_matches, dt_ignore, gt_range_ignore, gt_order}, scratch);
    check(group.image < params.img_ids.size(), "per_instance: image index out of range");
    const int64_t image_id = params.img_ids[group.image];

    // Indexed by position in gt_order, as the matches are. Only reported detections set a flag, so
    // a ground truth taken by a detection past max_det is listed as unmatched.
    matched.assign(G, 0);
    // The minimum is taken in 64 bits before narrowing, so any max_det is valid; 0 reports no
    // detections but still lists the ground truths.
    const size_t reported = static_cast<size_t>(std::min<uint64_t>(max_det, D));
    if (reported > 0) check(t_idx < T, "per_instance: threshold index out of range");
    for (size_t i = 0; i < reported; ++i) {
      const uint32_t row = group.dt_rows[i];
      check(row < state.dt.ids.size(), "per_instance: detection id out of bounds");
      // The matches are T x D, threshold-major: with D = 3, t_idx = 2 and i = 1 this reads entry
      // 7.
      const int32_t m = dt_matches[t_idx * D + i];
      int64_t gt_id = -1;
      double iou = 0.0;
      if (m >= 0) {
        // A match is a position in gt_order, while gt_rows and the IoU columns follow group order.
        // With gt_order {2, 0, 1}, m = 0 means g = 2, so the IoU is at i * G + 2.
        const uint32_t g = gt_order[static_cast<size_t>(m)];
        check(group.gt_rows[g] < state.gt.ids.size(),
              "per_instance: ground-truth id out of bounds");
        gt_id = state.gt.ids[group.gt_rows[g]];
        iou = group.ious[i * G + g];
        matched[static_cast<size_t>(m)] = 1;
      }
      dts.image_id.push_back(image_id);
      dts.category_id.push_back(category_id);
      dts.dt_id.push_back(state.dt.ids[row]);
      dts.gt_id.push_back(gt_id);
      dts.score.push_back(dt_scores[i]);
      dts.iou.push_back(iou);
      dts.ignore.push_back(dt_ignore[t_idx * D + i]);
    }
    // Walks gt_order, because gt_range_ignore and matched are indexed by position there;
    // non-ignored ground truths therefore come first in each group.
    for (size_t j = 0; j < G; ++j) {
      const uint32_t row = group.gt_rows[gt_order[j]];
      check(row < state.gt.ids.size(), "per_instance: ground-truth id out of bounds");
      gts.image_id.push_back(image_id);
      gts.category_id.push_back(category_id);
      gts.gt_id.push_back(state.gt.ids[row]);
      gts.ignore.push_back(gt_range_ignore[j]);
      gts.matched.push_back(matched[j]);
    }
  }
  return out;
}

}  // namespace

InstanceVerdicts per_instance(const EvaluatorState& state, uint64_t t_idx, uint64_t a_idx,
                              uint64_t max_det) {
  // Runs before any slot is scheduled, so a bad index is reported even when there are no slots or
  // groups to match.
  auto check_index = [](const char* name, uint64_t index, size_t count, const char* what) {
    if (index >= count)
      fail(ErrorKind::kIndex, std::string(name) + " is " + std::to_string(index) +
                                  ", out of range for " + std::to_string(count) + " " + what);
  };
  check_index("t_idx", t_idx, state.params.iou_thrs.size(), "IoU thresholds");
  check_index("a_idx", a_idx, state.params.area_rng.size(), "area ranges");
  auto per_slot = parallel_map<InstanceVerdicts>(state.category_slots, 1, [&](size_t k) {
    return slot_verdicts(state, k, t_idx, a_idx, max_det);
  });
  InstanceVerdicts out;
  // Every column has to be appended for every slot, or the entries after it would no longer line
  // up.
  for (InstanceVerdicts& v : per_slot) {
    DetectionVerdicts& d = v.detections;
    GroundTruthVerdicts& g = v.ground_truths;
    append(out.detections.image_id, d.image_id);
    append(out.detections.category_id, d.category_id);
    append(out.detections.dt_id, d.dt_id);
    append(out.detections.gt_id, d.gt_id);
    append(out.detections.score, d.score);
    append(out.detections.iou, d.iou);
    append(out.detections.ignore, d.ignore);
    append(out.ground_truths.image_id, g.image_id);
    append(out.ground_truths.category_id, g.category_id);
    append(out.ground_truths.gt_id, g.gt_id);
    append(out.ground_truths.ignore, g.ignore);
    append(out.ground_truths.matched, g.matched);
  }
  return out;
}

}  // namespace tallyframe
