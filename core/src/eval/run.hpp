// Private to the engine: the slot scheduler of a run, which the map side of the
// partial evaluations schedules its slots by as well.
#pragma once

#include <cstddef>
#include <functional>

#include "tallyframe/eval.hpp"

namespace tallyframe::detail {

// Runs body(slot, pieces) for every category slot on the pool. Free threads take
// the slots with the most rows first, each the next one in that order, so the
// largest start first and the small ones fill in around them at the end. `pieces`
// says how finely a slot's own work is cut (evaluate_slot_groups), by its share of
// the run's rows: most slots stay whole on one thread, which keeps their data in
// one core's cache; only the few that would otherwise end the run alone spread.
void for_each_slot(const EvaluatorState& state,
                   const std::function<void(size_t slot, size_t pieces)>& body);

}  // namespace tallyframe::detail
