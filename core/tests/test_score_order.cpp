// The one score order: its radix key and its comparison agree on every pair of
// awkward values, and the radix sort of a slot ranks as a sort by ranked_before.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "check.hpp"
#include "tallyframe/eval.hpp"
#include "tallyframe/score_order.hpp"

using namespace tallyframe;

namespace {

// Ties (-0 and 0, NaNs of other signs and payloads), infinities, subnormals, and
// neighbours of one another.
std::vector<double> awkward_scores() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  return {0.0,
          -0.0,
          nan,
          -nan,
          std::bit_cast<double>(uint64_t{0x7FF0000000000001}),  // a signalling NaN's bits
          std::bit_cast<double>(uint64_t{0xFFF8000000000123}),
          INFINITY,
          -INFINITY,
          std::numeric_limits<double>::max(),
          std::numeric_limits<double>::lowest(),
          std::numeric_limits<double>::denorm_min(),
          -std::numeric_limits<double>::denorm_min(),
          1.0,
          std::nextafter(1.0, 2.0),
          std::nextafter(1.0, 0.0),
          -1.0,
          0.5,
          0.5};
}

}  // namespace

TEST(the_key_orders_as_score_before) {
  const std::vector<double> scores = awkward_scores();
  for (const double a : scores) {
    for (const double b : scores) {
      const bool before = score_before(a, b), after = score_before(b, a);
      CHECK(!(before && after));
      CHECK_EQ(descending_score_key(a) < descending_score_key(b), before);
      CHECK_EQ(descending_score_key(a) == descending_score_key(b), !before && !after);
    }
  }
  // The order itself: +inf first, -inf last among numbers, NaN after them.
  CHECK(score_before(INFINITY, std::numeric_limits<double>::max()));
  CHECK(score_before(-INFINITY, NAN) && !score_before(NAN, -INFINITY));
  CHECK(!score_before(0.0, -0.0) && !score_before(-0.0, 0.0));
  CHECK(!score_before(NAN, NAN));
}

// Many equal scores in many positions: the radix road of sort_ranked (entries in
// (group, rank) order, at least a thousand) against a comparison sort by
// ranked_before with the entry's index as the position.
TEST(radix_sort_ranks_as_ranked_before) {
  testing::Rng rng(11);
  const std::vector<double> special = awkward_scores();
  for (const size_t n : {size_t{1024}, size_t{6000}}) {
    std::vector<RankedEntry> entries;
    std::vector<std::pair<double, uint32_t>> pairs;
    for (uint32_t i = 0; i < n; ++i) {
      const double score = rng() % 3 == 0 ? special[rng() % special.size()] : 0.25 * (rng() % 4);
      entries.push_back({score, i / 5, i % 5});
      pairs.emplace_back(score, i);
    }
    sort_ranked(entries);
    std::sort(pairs.begin(), pairs.end(), RankedPairBefore{});
    for (size_t i = 0; i < n; ++i) {
      const uint32_t index = entries[i].group * 5 + entries[i].rank;
      CHECK_EQ(index, pairs[i].second);
      CHECK_EQ(std::bit_cast<uint64_t>(entries[i].score), std::bit_cast<uint64_t>(pairs[i].first));
    }
  }
}

TEST_MAIN()
