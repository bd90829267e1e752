// The order in which detections are ranked, written once for every place that
// ranks them: the detection cap of the group index, the best detections of a
// group, the accumulation of a slot, and the check of a stored partial evaluation.
//
// The order: scores descending; +inf first and -inf last among the numbers; -0.0
// and 0.0 tie; every NaN after every number, all NaNs tied. Ties keep their input
// order (the reference ranks with a stable sort), so each sort that needs it
// carries a position and breaks ties by it.
//
// score_before is the comparison; ranked_before (RankedPairBefore over (score,
// position) pairs) adds the position tie-break, so that a plain sort by it is the
// stable sort by score; descending_score_key
// encodes the order as an unsigned key (key(a) < key(b) exactly when
// score_before(a, b), equal keys exactly for ties), so that a stable radix sort by
// the key gives the same order as a sort by ranked_before.
#pragma once

#include <bit>
#include <cstdint>
#include <utility>

namespace tallyframe {

// a ranks before b: a > b, or a is a number and b a NaN. A strict weak order.
inline bool score_before(double a, double b) { return a > b || (a == a && b != b); }

// Score first, then the position: a total order when positions differ.
template <class Position>
bool ranked_before(double a_score, const Position& a_position, double b_score,
                   const Position& b_position) {
  if (score_before(a_score, b_score)) return true;
  if (score_before(b_score, a_score)) return false;
  return a_position < b_position;
}

// ranked_before over (score, position) pairs, as a comparator for the sorts.
struct RankedPairBefore {
  bool operator()(const std::pair<double, uint32_t>& a,
                  const std::pair<double, uint32_t>& b) const {
    return ranked_before(a.first, a.second, b.first, b.second);
  }
};

// Ascending keys are the score order. A number's bits, sign bit flipped (and all
// bits of a negative), ascend with the number; complemented they descend. -0.0
// takes 0.0's key, and every NaN the largest key, which no number has (-inf's is
// 0xFFF0000000000000).
inline uint64_t descending_score_key(double score) {
  if (score != score) return UINT64_MAX;
  const auto bits = std::bit_cast<uint64_t>(score == 0.0 ? 0.0 : score);
  const uint64_t ascending = (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
  return ~ascending;
}

}  // namespace tallyframe
