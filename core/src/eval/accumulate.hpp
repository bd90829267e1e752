// Private to the engine: the accumulation of one category slot of a run, from
// its verdicts as matching left them (the run hands them over; the accumulation
// knows nothing of groups or IoUs).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tallyframe/eval.hpp"

namespace tallyframe::detail {

// One slot's verdicts, detections in slot order (group by group, best score first).
struct SlotVerdicts {
  std::span<const size_t> dt_offset;    // groups + 1 prefix sums of D
  std::span<const double> dt_scores;    // per detection
  std::span<const uint8_t> verdicts;    // A x detections x T Verdicts
  std::span<const uint8_t> gt_ignored;  // A x ground truths: 1 where range-ignored
};

// Ranks the slot's detections, fills the cells of every area range (on the pool
// when `pieces` > 1 and the walks are large) and stores them in slot `slot` of
// `result`, whose arrays are sized for all slots. Adds the time spent to
// `accumulate_ns` (when given). Throws InternalFault on wrong sizes.
void accumulate_slot(const EvalParams& params, const SlotVerdicts& slot_verdicts, size_t pieces,
                     size_t slot, RunResult& result, std::atomic<uint64_t>* accumulate_ns);

}  // namespace tallyframe::detail
