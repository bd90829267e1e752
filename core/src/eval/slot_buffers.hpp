// Private to the engine: the IoU matrices and verdicts of all groups of one
// category slot, in flat buffers indexed by group position (one allocation per
// buffer per slot rather than several per group), and the views of one group in
// them. The phases (slot.hpp) fill them; the evaluation records (records.hpp),
// the per-instance verdicts, the run's accumulation and the partial evaluations
// read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tallyframe/eval.hpp"

namespace tallyframe::detail {

struct SlotIous {
  std::vector<Group> groups;       // ascending image
  std::vector<size_t> dt_offset;   // groups + 1 prefix sums of D
  std::vector<size_t> iou_offset;  // groups + 1 prefix sums of D * G
  std::vector<uint32_t> dt_rows;
  // Filled by compute_slot_ious only: evaluate_slot_groups keeps each group's
  // matrix just while it matches that group.
  std::vector<double> ious;
  // Pool tasks cut the groups at these positions (chunks + 1 of them, from 0 to
  // the group count): chunks of about equal work, at least 64 groups each.
  std::vector<size_t> chunks;

  size_t size() const { return groups.size(); }
  size_t detections(size_t p) const { return dt_offset[p + 1] - dt_offset[p]; }
  GroupIous view(const EvaluatorState& state, size_t p) const;
};

// A group's matched ground truths and ignore flags (T x D each) while it is
// matched, when the slot does not keep them.
struct MatchOutput {
  std::vector<int32_t> dt_matches;
  std::vector<uint8_t> dt_ignore;
};

// Verdicts of every group of a slot at every area range. Detections are numbered
// in slot order (group by group, best score first: dt_offset[p] + rank).
struct SlotEvals {
  size_t T = 0;
  size_t total_d = 0;             // the slot's detections (dt_offset of the last group)
  size_t total_g = 0;             // the slot's ground truths
  bool keeps_matches = false;     // dt_matches and dt_ignore are filled
  std::vector<size_t> gt_offset;  // groups + 1 prefix sums of G
  std::vector<double> dt_scores;  // per detection, the same for every area range
  // One Verdict per (area range, detection, threshold), at (a * total_d + i) * T + t:
  // a detection's T verdicts lie together, a byte each, for the ranked walk.
  std::vector<uint8_t> verdicts;
  // Area range a, group p at T * (a * total_d + dt_offset[p]), T x D; empty unless
  // keeps_matches (the evaluation records read them).
  std::vector<int32_t> dt_matches;
  std::vector<uint8_t> dt_ignore;
  std::vector<uint8_t> gt_range_ignore;  // area a, group p at a * total_g + gt_offset[p]
  std::vector<uint32_t> gt_order;        // likewise

  void allocate(const SlotIous& ious, size_t thresholds, size_t areas, bool keep_matches);
  // The verdicts of group p at area range `area`. Unless the slot keeps them,
  // dt_matches and dt_ignore are in `scratch` (nullptr: the records read kept ones).
  ImageEval view(const SlotIous& ious, size_t p, size_t area, MatchOutput* scratch);
  std::span<const uint8_t> area_verdicts(size_t area) const;    // total_d x T
  std::span<const uint8_t> area_gt_ignored(size_t area) const;  // total_g
};

}  // namespace tallyframe::detail
