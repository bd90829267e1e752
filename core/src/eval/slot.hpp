// Private to the engine: the IoU matrices and verdicts of all groups of one
// category slot, in flat buffers indexed by group position (one allocation per
// buffer per slot rather than several per group), and the evaluation records
// built from them.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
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

// Groups of `slot` and their IoUs, computed on the pool. When `busy_ns` is given,
// the time spent on the work is added to it: each pool task and the serial part
// time themselves, so the sum counts no time a thread spent waiting for others or
// running someone else's task meanwhile.
void compute_slot_ious(const EvaluatorState& state, size_t slot, SlotIous& out,
                       std::atomic<uint64_t>* busy_ns = nullptr);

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

// The groups of `slot`, their IoUs and their verdicts at every area range, on the
// pool, in about `pieces` tasks (1: all on this thread). Each group is matched at every area range
// right after its IoUs are computed, by the same thread: its IoU matrix and rows are still in that
// core's cache, and no matrix outlives its group. `keep_matches` keeps the matched ground truths
// and ignore flags of every detection as well (for the evaluation records). Adds the time spent on
// each phase to `iou_ns` and `match_ns` as compute_slot_ious does.
void evaluate_slot_groups(const EvaluatorState& state, size_t slot, size_t pieces,
                          bool keep_matches, SlotIous& ious, SlotEvals& evals,
                          std::atomic<uint64_t>* iou_ns = nullptr,
                          std::atomic<uint64_t>* match_ns = nullptr);

// The evaluation records of the slot's verdicts (kept matches): A x I entries,
// area range-major, nullopt where image i has no group. A stop request leaves the
// rest empty (the records of a cancelled run are discarded).
std::vector<std::optional<EvalImage>> slot_records(const EvaluatorState& state,
                                                   const SlotIous& ious, SlotEvals& evals,
                                                   size_t slot);

// About how many pool tasks the work of a slot evaluated on its own is cut into:
// enough for every thread, several times over.
size_t whole_pool_pieces();

// Adds the monotonic time since `start` to `counter` (when given). Phases time
// only stretches of work that never wait for the pool: a thread clock would be
// exact on a busy machine too, but reading it is a system call (about a
// microsecond), and there are thousands of such stretches in a run.
inline void add_elapsed_since(std::atomic<uint64_t>* counter, uint64_t start) {
  if (counter != nullptr) counter->fetch_add(elapsed_ns(start), std::memory_order_relaxed);
}

}  // namespace tallyframe::detail
