// Private to the engine: the IoU matrices and verdicts of all groups of one
// category slot, in flat buffers indexed by group position (one allocation per
// buffer per slot rather than several per group).
#pragma once

#include <cstddef>
#include <vector>

#include "tallyframe/eval.hpp"

namespace tallyframe::detail {

struct SlotIous {
  std::vector<Group> groups;       // ascending image
  std::vector<size_t> dt_offset;   // groups + 1 prefix sums of D
  std::vector<size_t> iou_offset;  // groups + 1 prefix sums of D * G
  std::vector<uint32_t> dt_rows;
  std::vector<double> ious;

  size_t size() const { return groups.size(); }
  size_t detections(size_t p) const { return dt_offset[p + 1] - dt_offset[p]; }
  GroupIous view(const EvaluatorState& state, size_t p) const;
};

// Groups of `slot` and their IoUs, computed on the pool (at least 64 groups a task).
void compute_slot_ious(const EvaluatorState& state, size_t slot, SlotIous& out);

// Verdict storage for every group of a slot, reused across area ranges.
struct SlotEvals {
  size_t T = 0;
  std::vector<size_t> gt_offset;  // groups + 1 prefix sums of G
  std::vector<double> dt_scores;
  std::vector<int32_t> dt_matches;  // group p at T * dt_offset[p], T x D
  std::vector<uint8_t> dt_ignore;
  std::vector<uint8_t> gt_range_ignore;
  std::vector<uint32_t> gt_order;

  void allocate(const SlotIous& ious, size_t thresholds);
  ImageEval view(const SlotIous& ious, size_t p);
};

// Matches every group of the slot for area range `area`, on the pool.
void match_slot(const EvaluatorState& state, const SlotIous& ious, size_t area, SlotEvals& evals);

}  // namespace tallyframe::detail
