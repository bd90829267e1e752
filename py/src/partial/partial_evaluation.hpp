// The PartialEvaluation class, merge_partials and Evaluator.partial: one shard's
// share of an exact evaluation split across processes (tallyframe/partial.hpp).
#pragma once

#include "lib/registry.hpp"
#include "tallyframe/eval.hpp"

namespace tallyframe::py {

// Evaluator.partial, listed in the Evaluator's method table (eval/evaluator.cpp).
extern const Function kEvaluatorPartialMethod;

// "segm", "bbox", "keypoints" or "boundary", as the iou_type arguments spell them.
const char* iou_type_name(IouType type);

}  // namespace tallyframe::py
