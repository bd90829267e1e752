// Private to the engine: the IoU matrices and verdicts of all groups of one
// category slot, in flat buffers indexed by group position (one allocation per
// buffer per slot rather than several per group).
#pragma once

#include <atomic>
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
  // Pool tasks cut the groups at these positions (chunks + 1 of them, from 0 to
  // the group count): chunks of about equal work, at least 64 groups each.
  std::vector<size_t> chunks;

  size_t size() const { return groups.size(); }
  size_t detections(size_t p) const { return dt_offset[p + 1] - dt_offset[p]; }
  GroupIous view(const EvaluatorState& state, size_t p) const;
};

// Groups of `slot` and their IoUs, computed on the pool. When `busy_ns` is given,
// the time spent on the work is added to it: each pool task and the serial part
// time themselves, so the sum counts no time a thread spent waiting for others or
// running someone else's task meanwhile.
void compute_slot_ious(const EvaluatorState& state, size_t slot, SlotIous& out,
                       std::atomic<uint64_t>* busy_ns = nullptr);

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

// Matches every group of the slot for area range `area`, on the pool; adds the
// time spent on the work to `busy_ns` as compute_slot_ious does.
void match_slot(const EvaluatorState& state, const SlotIous& ious, size_t area, SlotEvals& evals,
                std::atomic<uint64_t>* busy_ns = nullptr);

// Adds the monotonic time since `start` to `counter` (when given). Phases time
// only stretches of work that never wait for the pool: a thread clock would be
// exact on a busy machine too, but reading it is a system call (about a
// microsecond), and there are thousands of such stretches in a run.
inline void add_elapsed_since(std::atomic<uint64_t>* counter, uint64_t start) {
  if (counter != nullptr) counter->fetch_add(elapsed_ns(start), std::memory_order_relaxed);
}

}  // namespace tallyframe::detail
