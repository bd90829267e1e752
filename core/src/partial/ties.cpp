// Tied scores of a partial evaluation: how many kept detections of each category
// slot share their score with another of the slot.
#include <algorithm>

#include "tallyframe/error.hpp"
#include "tallyframe/partial.hpp"
#include "tallyframe/score_order.hpp"

namespace tallyframe {

std::vector<uint64_t> partial_tied_detections(const PartialEvaluation& part) {
  const size_t K = part.category_slots, G = part.group_slot.size();
  check(part.group_detections.size() == G, "ties: group columns disagree");
  std::vector<uint64_t> tied(K, 0);
  std::vector<uint64_t> keys;
  size_t d = 0;
  for (size_t g = 0; g < G;) {
    const uint32_t slot = part.group_slot[g];
    check(slot < K, "ties: category slot out of range");
    keys.clear();
    for (; g < G && part.group_slot[g] == slot; ++g) {
      const uint32_t D = part.group_detections[g];
      check(d + D <= part.scores.size(), "ties: detection count out of range");
      // Equal keys are exactly the score order's ties (score_order.hpp).
      for (uint32_t l = 0; l < D; ++l) keys.push_back(descending_score_key(part.scores[d + l]));
      d += D;
    }
    std::sort(keys.begin(), keys.end());
    for (size_t s = 0; s < keys.size();) {
      size_t e = s + 1;
      while (e < keys.size() && keys[e] == keys[s]) ++e;
      if (e - s > 1) tied[slot] += e - s;
      s = e;
    }
  }
  return tied;
}

}  // namespace tallyframe
