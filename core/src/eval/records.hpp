// Private to the engine: the evaluation records of a category slot (the COCO
// evalImgs), built from the verdicts that evaluate_slot_groups kept.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "slot_buffers.hpp"
#include "tallyframe/eval.hpp"

namespace tallyframe::detail {

// The evaluation records of the slot's verdicts (kept matches): A x I entries,
// area range-major, nullopt where image i has no group. A stop request leaves the
// rest empty (the records of a cancelled run are discarded).
std::vector<std::optional<EvalImage>> slot_records(const EvaluatorState& state,
                                                   const SlotIous& ious, SlotEvals& evals,
                                                   size_t slot);

}  // namespace tallyframe::detail
