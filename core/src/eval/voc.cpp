// The VOC/DOTA average precision of every category of an evaluator's state: the
// engine's IoU matrices of each category slot, handed to the class matching of
// voc.hpp.
#include "tallyframe/voc.hpp"

#include <string>

#include "slot.hpp"
#include "tallyframe/error.hpp"
#include "tallyframe/thread_pool.hpp"

namespace tallyframe {

namespace {

// Computes the slot's IoU matrices, gathers each group's scores and flags beside them, then
// matches the class over all its images at once. The buffers stay local because this runs as a
// pool task that calls the pool again: a thread that waits there may run another slot's task,
// which would overwrite thread_local ones.
VocClassResult class_result(const EvaluatorState& state, size_t slot,
                            std::span<const uint8_t> difficult, double iou_threshold,
                            VocInterpolation interpolation) {
  detail::SlotIous ious;
  detail::compute_slot_ious(state, slot, ious, &state.iou_ns);
  const size_t P = ious.size();
  // One flat buffer of scores and difficult flags for the slot's groups.
  std::vector<double> scores(ious.dt_rows.size());
  // Groups with 3, 0 and 2 ground truths give 0, 3, 3, 5, so the third group's flags start at 3.
  std::vector<size_t> gt_offset(P + 1, 0);
  for (size_t p = 0; p < P; ++p) {
    const Group& group = ious.groups[p];
    gt_offset[p + 1] = gt_offset[p] + (group.gt ? group.gt->len : 0);
  }
  std::vector<uint8_t> flags(gt_offset[P]);
  // Each entry holds spans into ious, scores and flags, so none of these may be resized until the
  // matching is done.
  std::vector<VocImage> images(P);
  for (size_t p = 0; p < P && !parallel_stop_requested(); ++p) {
    const GroupIous group = ious.view(state, p);
    const size_t D = group.dt_rows.size(), G = group.gt_rows.size();
    check(ious.dt_offset[p] + D <= scores.size() && gt_offset[p] + G <= flags.size(),
          "VOC AP: group buffers out of bounds");
    for (size_t d = 0; d < D; ++d) {
      const uint32_t row = group.dt_rows[d];
      check(row < state.dt.scores.size(), "VOC AP: detection row out of bounds");
      scores[ious.dt_offset[p] + d] = state.dt.scores[row];
    }
    for (size_t g = 0; g < G; ++g) {
      const uint32_t row = group.gt_rows[g];
      check(row < difficult.size() && row < state.gt.ignore.size(),
            "VOC AP: ground-truth row out of bounds");
      // Ground truths ignored by the evaluator are treated just like difficult ones: either flag
      // alone sets the 1.
      flags[gt_offset[p] + g] = (difficult[row] != 0 || state.gt.ignore[row] != 0) ? 1 : 0;
    }
    images[p] =
        VocImage{std::span<const double>(scores).subspan(ious.dt_offset[p], D), group.dt_rows,
                 group.ious, std::span<const uint8_t>(flags).subspan(gt_offset[p], G)};
  }
  // Only the matching and the average precision count towards match_ns; the copying above is
  // charged to no phase.
  const uint64_t start = monotonic_ns();
  const VocClassMatch match = voc_match_class(images, iou_threshold);
  VocClassResult out;
  out.ap = voc_average_precision(match.verdicts, match.npos, interpolation);
  out.npos = match.npos;
  out.detections = match.verdicts.size();
  // A verdict that is neither of these two still counts in detections.
  for (uint8_t verdict : match.verdicts) {
    out.true_positives += verdict == kVocTruePositive ? 1 : 0;
    out.difficult_matches += verdict == kVocDifficult ? 1 : 0;
  }
  detail::add_elapsed_since(&state.match_ns, start);
  return out;
}

}  // namespace

// All arguments are checked before any slot is computed. Entry k of the result belongs to category
// slot k.
std::vector<VocClassResult> voc_evaluation(const EvaluatorState& state,
                                           std::span<const uint8_t> difficult, double iou_threshold,
                                           VocInterpolation interpolation) {
  if (difficult.size() != state.gt.rows())
    fail(ErrorKind::kValue, "difficult has " + std::to_string(difficult.size()) + " flags for " +
                                std::to_string(state.gt.rows()) + " ground truths");
  if (!state.params.use_cats)
    fail(ErrorKind::kValue, "VOC AP is computed per category: use_cats must be true");
  // No group can hold more detections than the whole state, so a cap of at least that total never
  // cuts one. The test is strict: 250 detections with a cap of 100 are refused even if each image
  // has only a few.
  if (detection_cap(state.params) < state.dt.rows())
    fail(ErrorKind::kValue,
         "VOC AP ranks every detection: the largest of max_dets must be at "
         "least the detection count, " +
             std::to_string(state.dt.rows()));
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // as well.
  if (!(iou_threshold >= 0.0 && iou_threshold <= 1.0))
    fail(ErrorKind::kValue,
         "the VOC IoU threshold must be in [0, 1], got " + std::to_string(iou_threshold));
  // Mask kernels report 0 for pairs that cannot reach the smallest threshold.
  if (prune_floor(state.params) > iou_threshold)
    fail(ErrorKind::kValue,
         "the VOC IoU threshold is below the evaluator's smallest IoU "
         "threshold, whose mask IoUs are pruned beneath it");
  // Each slot is a task of its own, and compute_slot_ious splits a slot further, so one very large
  // category does not have to run on a single thread.
  return parallel_map<VocClassResult>(state.category_slots, 1, [&](size_t k) {
    return class_result(state, k, difficult, iou_threshold, interpolation);
  });
}

}  // namespace tallyframe
