// Grouping by slot and image, the merge join per slot, and the keep mask.
#include <algorithm>
#include <cmath>
#include <map>
#include <random>

#include "check.hpp"
#include "tallyframe/error.hpp"
#include "tallyframe/group.hpp"

using namespace tallyframe;

namespace {

constexpr uint32_t NE = NOT_EVALUATED;

// Flattens the runs into image, start, len triples, so a test can compare them with one plain
// list. start and len describe a stretch of index.order, not row numbers.
std::vector<uint32_t> run_fields(const GroupIndex& index) {
  std::vector<uint32_t> out;
  for (const ImageRun& r : index.runs) out.insert(out.end(), {r.image, r.start, r.len});
  return out;
}

// Flattens the slot ranges into start, end pairs. They are positions in index.runs with end
// excluded, so 1, 3 means runs 1 and 2.
std::vector<uint32_t> range_fields(const GroupIndex& index) {
  std::vector<uint32_t> out;
  for (const CategoryRange& r : index.category_ranges) out.insert(out.end(), {r.start, r.end});
  return out;
}

// Keep mask by its definition: rank each (image, slot) group by score (NaN last),
// ties by group order, keep the first `cap`.
std::vector<uint8_t> reference_keep(const std::vector<uint32_t>& image,
                                    const std::vector<uint32_t>& category,
                                    const std::vector<double>& score, bool use_cats, uint64_t cap) {
  std::map<std::pair<uint32_t, uint32_t>, std::vector<uint32_t>> groups;
  for (uint32_t r = 0; r < image.size(); ++r) {
    // Rows without an image or a category join no group, so they keep the initial 1 whatever the
    // cap is.
    if (image[r] == NE || category[r] == NE) continue;
    groups[{image[r], use_cats ? category[r] : 0}].push_back(r);
  }
  std::vector<uint8_t> keep(image.size(), 1);
  for (auto& [key, rows] : groups) {
    // This first sort sets the group order that later breaks ties: by category when categories are
    // pooled, else the row order as pushed, because the comparator then calls all rows equal.
    std::stable_sort(rows.begin(), rows.end(), [&](uint32_t a, uint32_t b) {
      if (!use_cats && category[a] != category[b]) return category[a] < category[b];
      return false;
    });
    // Must come second and be stable: rows with equal scores then stay in the order the first sort
    // gave them.
    std::stable_sort(rows.begin(), rows.end(),
                     [&](uint32_t a, uint32_t b) { return score_before(score[a], score[b]); });
    // A cap of 0 drops the whole group, and a cap at or above the group size drops nothing.
    for (size_t i = cap; i < rows.size(); ++i) keep[rows[i]] = 0;
  }
  return keep;
}

}  // namespace

TEST(group_index_orders_by_slot_then_image_then_row) {
  //                                 row: 0  1  2   3  4  5  6
  const std::vector<uint32_t> image = {2, 0, 2, NE, 0, 1, 2};
  const std::vector<uint32_t> category = {1, 1, 0, 0, 1, NE, 1};
  // Rows 3 and 5 drop out because one of their columns is NE. Slot 0 keeps row 2; slot 1 has rows
  // 1 and 4 on image 0, then rows 0 and 6 on image 2. That makes three runs, starting at 0, 1 and
  // 3 in the order.
  const GroupIndex index = build_group_index(image, category, 3, true);
  CHECK_EQ(index.order, (std::vector<uint32_t>{2, 1, 4, 0, 6}));
  CHECK_EQ(run_fields(index), (std::vector<uint32_t>{2, 0, 1, 0, 1, 2, 2, 3, 2}));
  // Slot 2 has no rows: (0, 0).
  CHECK_EQ(range_fields(index), (std::vector<uint32_t>{0, 1, 1, 3, 0, 0}));
}

TEST(group_index_without_categories_orders_each_image_by_category) {
  const std::vector<uint32_t> image = {1, 0, 1, 1, 0};
  const std::vector<uint32_t> category = {4, 2, 0, 4, 2};
  // With categories off, one slot takes all rows, so category 4 is accepted with a slot count of
  // 1. Image 1 lists row 2 (category 0) before rows 0 and 3 (category 4), though row 0 comes first
  // in the input.
  const GroupIndex index = build_group_index(image, category, 1, false);
  CHECK_EQ(index.order, (std::vector<uint32_t>{1, 4, 2, 0, 3}));
  CHECK_EQ(run_fields(index), (std::vector<uint32_t>{0, 0, 2, 1, 2, 3}));
  CHECK_EQ(range_fields(index), (std::vector<uint32_t>{0, 2}));
}

TEST(group_index_rejects_bad_columns) {
  const std::vector<uint32_t> image = {0, 0};
  const std::vector<std::vector<uint32_t>> bad_categories = {{0},
                                                             {0, 3}};  // short; beyond the slots
  for (const auto& category : bad_categories) {
    bool thrown = false;
    try {
      build_group_index(image, category, 3, true);
    } catch (const InternalFault&) {
      thrown = true;
    }
    CHECK(thrown);
  }
}

TEST(slot_groups_merge_both_sides) {
  // Slot 0: gt on images 0, 2; dt on images 1, 2, 5. Slot 1: nothing on either side.
  const GroupIndex gt =
      build_group_index(std::vector<uint32_t>{2, 0}, std::vector<uint32_t>{0, 0}, 2, true);
  const GroupIndex dt = build_group_index(std::vector<uint32_t>{5, 2, 1, 2},
                                          std::vector<uint32_t>{0, 0, 0, 0}, 2, true);
  std::vector<Group> groups;
  slot_groups(gt, dt, 0, groups);
  std::vector<std::vector<uint32_t>> seen;
  for (const Group& g : groups) {
    // A side with no rows on the image has a null run, recorded here as length 0.
    seen.push_back({g.image, g.gt ? g.gt->len : 0, g.dt ? g.dt->len : 0});
  }
  CHECK_EQ(seen, (std::vector<std::vector<uint32_t>>{{0, 1, 0}, {1, 0, 1}, {2, 1, 2}, {5, 0, 1}}));
  // groups still holds the four entries of slot 0, so the empty result also shows that the call
  // clears its output.
  slot_groups(gt, dt, 1, groups);
  CHECK(groups.empty());
}

TEST(keep_mask_cap_zero_and_not_evaluated_rows) {
  const std::vector<uint32_t> image = {0, NE, 1, 0};
  const std::vector<uint32_t> category = {0, 0, NE, 0};
  const std::vector<double> score = {0.5, 0.5, 0.5, 0.5};
  // Rows 0 and 3 form the only group. Cap 0 drops both; cap 1 keeps row 0, since the tied scores
  // leave the earlier row first.
  CHECK_EQ(detection_keep_mask(image, category, score, 1, true, 0),
           (std::vector<uint8_t>{0, 1, 1, 0}));
  CHECK_EQ(detection_keep_mask(image, category, score, 1, true, 1),
           (std::vector<uint8_t>{1, 1, 1, 0}));
}

TEST(keep_mask_dense_and_sparse_paths_agree_with_ranking) {
  testing::Rng rng(7);
  // 0.5 fills two of the five places, so ties are frequent, and NAN exercises the rank after all
  // numbers.
  const double choices[] = {0.1, 0.5, 0.5, 0.9, NAN};
  for (int trial = 0; trial < 200; ++trial) {
    const size_t n = 1 + rng() % 120;
    const bool use_cats = trial % 2 == 0;
    const uint64_t cap = rng() % 4;
    std::vector<uint32_t> image(n), category(n);
    std::vector<double> score(n);
    for (size_t r = 0; r < n; ++r) {
      image[r] = rng() % 9 == 0 ? NE : rng() % 6;
      category[r] = rng() % 11 == 0 ? NE : rng() % 4;
      score[r] = choices[rng() % 5];
    }
    const auto expected = reference_keep(image, category, score, use_cats, cap);
    // Dense: few cells per row. Sparse: the same groups spread over a huge image range.
    CHECK_EQ(detection_keep_mask(image, category, score, 4, use_cats, cap), expected);
    // Scaling by 100000 maps images 0 to 5 onto 0 to 500000 one to one, so the groups and the
    // expected mask stay the same. NE must be left alone: multiplied, it would wrap to another
    // value and the row would count as evaluated.
    std::vector<uint32_t> spread = image;
    for (uint32_t& i : spread) {
      if (i != NE) i *= 100000;
    }
    CHECK_EQ(detection_keep_mask(spread, category, score, 4, use_cats, cap), expected);
  }
}

TEST_MAIN()
