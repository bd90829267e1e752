// The PartialEvaluation class, merge_partials and Evaluator.partial: one shard's
// share of an exact evaluation split across processes (tallyframe/partial.hpp).
#pragma once

#include "lib/registry.hpp"
#include "tallyframe/eval.hpp"

namespace tallyframe::py {

// Evaluator.partial, listed in the Evaluator's method table (eval/evaluator.cpp).
extern const Function kEvaluatorPartialMethod;

// The name of the iou type's row (tallyframe/iou_type.hpp), as the iou_type
// arguments spell it.
const char* iou_type_name(IouType type);

}  // namespace tallyframe::py
