// The PartialEvaluation class, merge_partials and Evaluator.partial: one shard's
// share of an exact evaluation split across processes (tallyframe/partial.hpp).
#pragma once

#include "lib/registry.hpp"

namespace tallyframe::py {

// Evaluator.partial, listed in the Evaluator's method table (eval/evaluator.cpp).
extern const Function kEvaluatorPartialMethod;

}  // namespace tallyframe::py
