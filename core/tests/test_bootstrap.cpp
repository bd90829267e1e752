// The orders of tied scores (rank bounds, tie counts) and the bootstrap over
// images: a weighted resample against the evaluation of the resampled images.
#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "check.hpp"
#include "tallyframe/bootstrap.hpp"
#include "tallyframe/eval.hpp"
#include "tallyframe/partial.hpp"

using namespace tallyframe;

namespace {

// One shape serves both lists of a Workload: ground truth rows carry a score of 0 and detection
// rows a crowd flag of 0. The image and category are indexes from 0, not ids; state_of maps the
// image to its copies and uses the category as it is.
struct Row {
  uint32_t image, category;
  Bbox box;
  double score;   // detections
  uint8_t crowd;  // ground truth
};

// Boxes on `images` images, three categories; a detection's score is one of a few
// values, distinct within an (image, category) group, so that ties fall between
// images only.
struct Workload {
  std::vector<Row> gts, dts;
};

// Each of the 3 categories on an image gets 0 to 2 ground truths. Three times in four a ground
// truth gets a detection of the same size, shifted by at most 6 along x and y, so the overlaps
// vary from poor to close. All draws come from one generator, so the order of the calls is part of
// what a seed means.
Workload random_workload(uint32_t seed, uint32_t images) {
  testing::Rng rng(seed);
  auto uniform = [&](double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
  };
  Workload w;
  for (uint32_t i = 0; i < images; ++i) {
    for (uint32_t k = 0; k < 3; ++k) {
      // Handing out the shuffled scores in turn through next keeps a score from repeating within a
      // group, while the same four values come back on other images and tie there.
      std::vector<double> scores = {0.2, 0.4, 0.6, 0.8};
      std::shuffle(scores.begin(), scores.end(), rng);
      size_t next = 0;
      for (int n = rng() % 3; n > 0; --n) {
        const Bbox box{uniform(0, 50), uniform(0, 50), uniform(5, 40), uniform(5, 40)};
        w.gts.push_back({i, k, box, 0, uint8_t(rng() % 8 == 0)});
        if (next < scores.size() && rng() % 4 != 0) {
          const Bbox near{box.x + uniform(-6, 6), box.y + uniform(-6, 6), box.w, box.h};
          w.dts.push_back({i, k, near, scores[next++], 0});
        }
      }
      // The loop above runs at most twice, so next is at most 2 here and scores[next] is a score
      // the group has not used yet.
      if (next < scores.size() && rng() % 3 == 0)  // a false positive
        w.dts.push_back({i, k, {uniform(0, 50), uniform(0, 50), 10, 10}, scores[next], 0});
    }
  }
  return w;
}

// The state of the workload with image i taken copies[i] times, copies side by
// side in img_ids (all once when copies is empty).
std::unique_ptr<EvaluatorState> state_of(const Workload& w, uint32_t images,
                                         const std::vector<uint32_t>& copies = {}) {
  auto state = std::make_unique<EvaluatorState>();
  EvalParams& p = state->params;
  // A running sum of the copies: image i owns the positions from first[i] up to, not including,
  // first[i + 1]. Copies {2, 0, 1} give first = {0, 2, 2, 3}, so image 0 becomes positions 0 and
  // 1, image 1 disappears and image 2 becomes position 2.
  std::vector<uint32_t> first(images + 1, 0);
  for (uint32_t i = 0; i < images; ++i) first[i + 1] = first[i] + (copies.empty() ? 1 : copies[i]);
  // Copies of one image get different ids, so the evaluation counts them as separate images.
  for (uint32_t i = 0; i < first[images]; ++i) p.img_ids.push_back(100 + i);
  p.cat_ids = {1, 2, 3};
  p.iou_thrs = {0.5, 0.75};
  p.rec_thrs = {0.0, 0.25, 0.5, 0.75, 1.0};
  p.max_dets = {1, 100};
  p.area_rng = {{0, 1e10}, {0, 400}, {400, 1e10}};
  Boxes gt_boxes, dt_boxes;
  // One counter numbers ground truths and detections, copies included, so no id occurs twice in
  // the state.
  int64_t id = 1;
  for (const Row& g : w.gts) {
    for (uint32_t c = first[g.image]; c < first[g.image + 1]; ++c) {
      state->gt.ids.push_back(id++);
      state->gt.areas.push_back(g.box.w * g.box.h);
      state->gt.iscrowd.push_back(g.crowd);
      state->gt.ignore.push_back(g.crowd);
      state->gt.image_index.push_back(c);
      state->gt.category_index.push_back(g.category);
      gt_boxes.boxes.push_back(g.box);
    }
  }
  for (const Row& d : w.dts) {
    for (uint32_t c = first[d.image]; c < first[d.image + 1]; ++c) {
      state->dt.ids.push_back(id++);
      state->dt.scores.push_back(d.score);
      state->dt.areas.push_back(d.box.w * d.box.h);
      state->dt.unmatched_ignore.push_back(0);
      state->dt.image_index.push_back(c);
      state->dt.category_index.push_back(d.category);
      dt_boxes.boxes.push_back(d.box);
    }
  }
  state->gt.geometry = std::move(gt_boxes);
  state->dt.geometry = std::move(dt_boxes);
  // The group indexes come last, once the columns and the geometry of both sides are complete.
  build_group_indexes(*state);
  return state;
}

// AP at every (threshold, area range, cap) and AR at the same, as the summary
// takes them.
std::vector<SummaryCell> every_cell(const EvalParams& p) {
  // With 3 area ranges, 2 caps and 2 thresholds this makes 2 * 3 * 2 * 2 = 24 rows, the AP rows
  // first. A row holds a single threshold, so a wrong cell cannot be averaged away among other
  // thresholds.
  std::vector<SummaryCell> rows;
  for (bool recall : {false, true})
    for (size_t a = 0; a < p.area_rng.size(); ++a)
      for (size_t m = 0; m < p.max_dets.size(); ++m)
        for (size_t t = 0; t < p.iou_thrs.size(); ++t) rows.push_back({recall, a, m, {t}});
  return rows;
}

// The summary's mean of the valid cells of a run.
std::vector<double> summary_of(const RunResult& r, std::span<const SummaryCell> rows) {
  std::vector<double> out;
  for (const SummaryCell& row : rows) {
    double sum = 0;
    size_t count = 0;
    for (size_t t : row.thresholds) {
      for (size_t k = 0; k < r.K; ++k) {
        if (row.recall) {
          // Recall is laid out as threshold, category, area range, cap, with the cap running
          // fastest. For K = 3, A = 3, M = 2, the cell t = 1, k = 2, area 1, cap 0 is at ((1 * 3 +
          // 2) * 3 + 1) * 2 + 0 = 32. Precision has the recall points as one more axis, between
          // threshold and category.
          const double v = r.recall[((t * r.K + k) * r.A + row.area) * r.M + row.max_det];
          // A cell of -1 has no value and stays out of both the sum and the count; a row without
          // any valid cell yields -1 itself.
          if (v > -1) sum += v, ++count;
          continue;
        }
        for (size_t q = 0; q < r.R; ++q) {
          const double v =
              r.precision[(((t * r.R + q) * r.K + k) * r.A + row.area) * r.M + row.max_det];
          if (v > -1) sum += v, ++count;
        }
      }
    }
    out.push_back(count ? sum / double(count) : -1.0);
  }
  return out;
}

// The tolerance allows for sums that were added up in another order. The loop stops at the shorter
// vector, so a size mismatch is reported without reading past an end.
void check_close(const std::vector<double>& a, const std::vector<double>& b) {
  CHECK_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) CHECK(std::abs(a[i] - b[i]) < 1e-12);
}

}  // namespace

TEST(tie_orders_bound_the_input_order_cell_by_cell) {
  for (uint32_t seed = 1; seed <= 5; ++seed) {
    const Workload w = random_workload(seed, 8);
    const auto state = state_of(w, 8);
    const PartialEvaluation part = evaluate_partial(*state, nullptr);
    const PartialEvaluation* parts[] = {&part};
    const RunResult input = merge_partials(parts, Duplicates::kIdentical, TieOrder::kInput);
    const RunResult best = merge_partials(parts, Duplicates::kIdentical, TieOrder::kHitsFirst);
    const RunResult worst = merge_partials(parts, Duplicates::kIdentical, TieOrder::kHitsLast);
    const RunResult run = run_evaluation(*state, false);
    // A single part merged in input order must reproduce the run's precision exactly, which ties
    // the merge to run_evaluation before the bounds are compared with it.
    CHECK(std::equal(input.precision.begin(), input.precision.end(), run.precision.begin()));
    for (size_t c = 0; c < input.precision.size(); ++c) {
      CHECK(worst.precision[c] <= input.precision[c] && input.precision[c] <= best.precision[c]);
    }
    // The order of ties never changes which detections are hits: recall stays.
    CHECK(std::equal(best.recall.begin(), best.recall.end(), input.recall.begin()));
    CHECK(std::equal(worst.recall.begin(), worst.recall.end(), input.recall.begin()));
  }
}

TEST(tied_detections_per_slot) {
  PartialEvaluation part;
  part.category_slots = 3;
  part.group_slot = {0, 0, 2};
  part.group_image = {0, 1, 1};
  // The scores below are split by these counts: group 0 has 0.9, 0.5, 0.5, group 1 has 0.5 and
  // NaN, group 2 has the two zeros. Groups 0 and 1 share slot 0, so their scores tie across
  // images; slot 1 has no group and must report 0.
  part.group_detections = {3, 2, 2};
  // Slot 0: 0.5 three times (across images), 0.9 once, NaN once; slot 2: -0.0 and 0.0 tie.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  part.scores = {0.9, 0.5, 0.5, 0.5, nan, 0.0, -0.0};
  CHECK_EQ(partial_tied_detections(part), (std::vector<uint64_t>{3, 0, 2}));
  part.scores[4] = nan;
  part.scores[0] = nan;  // two NaNs tie
  // The result counts detections that share their score, not pairs: three at 0.5 plus two NaNs
  // make 5.
  CHECK_EQ(partial_tied_detections(part), (std::vector<uint64_t>{5, 0, 2}));
}

TEST(bootstrap_weights_are_reproducible_draws) {
  // The arguments are the seed, the number of the resample and the number of images. Changing
  // either of the first two must change the draw.
  const std::vector<uint32_t> a = bootstrap_weights(7, 3, 1000);
  uint64_t total = 0;
  for (uint32_t w : a) total += w;
  CHECK_EQ(total, uint64_t{1000});
  CHECK(a == bootstrap_weights(7, 3, 1000));
  CHECK(a != bootstrap_weights(7, 4, 1000));
  CHECK(a != bootstrap_weights(8, 3, 1000));
  // About 1/e of the images are left out of a resample.
  const auto zeros = std::count(a.begin(), a.end(), 0u);
  CHECK(zeros > 300 && zeros < 440);
  CHECK(bootstrap_weights(1, 0, 0).empty());
}

TEST(a_weighted_resample_equals_evaluating_the_resampled_images) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    const uint32_t I = 10;
    const Workload w = random_workload(seed, I);
    const auto state = state_of(w, I);
    // Built once from the images as they are; every resample below only changes the weights passed
    // to it.
    const BootstrapInput input(*state);
    const std::vector<SummaryCell> rows = every_cell(state->params);
    // All ones: the evaluation's own summary.
    check_close(input.summary(rows, std::vector<uint32_t>(I, 1)),
                summary_of(run_evaluation(*state, false), rows));
    for (uint64_t b = 0; b < 4; ++b) {
      const std::vector<uint32_t> weights = bootstrap_weights(seed, b, I);
      // The same draw spelled out: weight 0 drops an image, weight 2 puts it in twice with its
      // detections tied between the copies.
      const auto resampled = state_of(w, I, weights);
      check_close(input.summary(rows, weights),
                  summary_of(run_evaluation(*resampled, false), rows));
    }
    const std::vector<double> once = input.resample(rows, 5, 16);
    // Exact equality, not check_close: the same seed must give the same bits.
    CHECK(once == input.resample(rows, 5, 16));
    // Resamples follow one another in the result, rows.size() values each, so the first 24 belong
    // to resample 0.
    const std::vector<double> first(once.begin(),
                                    once.begin() + static_cast<ptrdiff_t>(rows.size()));
    CHECK(first == input.summary(rows, bootstrap_weights(5, 0, I)));
  }
}

TEST(bootstrap_rows_out_of_range_are_refused) {
  const Workload w = random_workload(1, 3);
  const auto state = state_of(w, 3);
  const BootstrapInput input(*state);
  // Row 0 is valid. Row 1 asks for threshold index 2 where state_of sets up only 0 and 1, and the
  // message counts rows from 0.
  const SummaryCell rows[] = {{false, 0, 0, {0}}, {false, 0, 0, {2}}};
  std::string message = "no error";
  try {
    input.resample(rows, 0, 2);
  } catch (const UserError& e) {
    message = e.message;
  }
  CHECK_EQ(message, std::string("bootstrap: summary row 1 names an IoU threshold, area range or "
                                "cap out of range"));
}

TEST_MAIN()
