// Private to the engine: the IoU and matching phases over all groups of one
// category slot, on the pool, into the slot's buffers (slot_buffers.hpp). The
// run, the per-instance verdicts and the map side of the partial evaluations
// call them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "slot_buffers.hpp"
#include "tallyframe/clock.hpp"
#include "tallyframe/eval.hpp"

namespace tallyframe::detail {

// Groups of `slot` and their IoUs, computed on the pool. When `busy_ns` is given,
// the time spent on the work is added to it: each pool task and the serial part
// time themselves, so the sum counts no time a thread spent waiting for others or
// running someone else's task meanwhile.
void compute_slot_ious(const EvaluatorState& state, size_t slot, SlotIous& out,
                       std::atomic<uint64_t>* busy_ns = nullptr);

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
