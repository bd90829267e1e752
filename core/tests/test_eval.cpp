// Per-group IoU, matching tie-breaks, accumulation edge cases, a hand-computed
// evaluation, per-instance verdicts, the LVIS rewrite and the output lock.
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "check.hpp"
#include "tallyframe/error.hpp"
#include "tallyframe/eval.hpp"

using namespace tallyframe;

namespace {

// The gap between 1.0 and the next larger double. Expected precisions below are written as hits /
// (detections + kEps), the same form as the evaluation uses, because CHECK_EQ compares them
// exactly.
constexpr double kEps = 2.220446049250313e-16;

// One ground truth in row form. The image and category fields are positions in img_ids and
// cat_ids, not ids: with box_params, image 0 has id 100 and category 0 has id 10.
struct GtRow {
  int64_t id;
  uint32_t image;
  uint32_t category;
  Bbox box;
  double area = -1;  // -1: the box area
  uint8_t crowd = 0;
};

// One detection in row form, with the same index fields as GtRow; a negative area again means
// width times height.
struct DtRow {
  int64_t id;
  uint32_t image;
  uint32_t category;
  Bbox box;
  double score;
  double area = -1;
};

// One threshold, one area range and one detection cap, so a test overrides just the setting it is
// about. Ids start at 100 and 10, so a result holding an index where an id belongs fails its
// check.
EvalParams box_params(size_t images, size_t categories) {
  EvalParams p;
  for (size_t i = 0; i < images; ++i) p.img_ids.push_back(int64_t(100 + i));
  for (size_t k = 0; k < categories; ++k) p.cat_ids.push_back(int64_t(10 + k));
  p.iou_thrs = {0.5};
  p.rec_thrs = {0.0, 0.5, 1.0};
  p.max_dets = {100};
  p.area_rng = {{0, 1e10}};
  p.iou_type = IouType::kBbox;
  return p;
}

// Turns rows into the parallel columns of the evaluator: entry n of each column, geometry
// included, describes row n. The group indexes are built last, once the image and category columns
// are complete.
std::unique_ptr<EvaluatorState> box_state(EvalParams params, const std::vector<GtRow>& gts,
                                          const std::vector<DtRow>& dts) {
  auto state = std::make_unique<EvaluatorState>();
  state->params = std::move(params);
  Boxes gt_boxes, dt_boxes;
  for (const GtRow& g : gts) {
    state->gt.ids.push_back(g.id);
    state->gt.areas.push_back(g.area >= 0 ? g.area : g.box.w * g.box.h);
    state->gt.iscrowd.push_back(g.crowd);
    // A crowd ground truth is also an ignored one here. The two columns are separate, and
    // run_match below sets them apart.
    state->gt.ignore.push_back(g.crowd);
    state->gt.image_index.push_back(g.image);
    state->gt.category_index.push_back(g.category);
    gt_boxes.boxes.push_back(g.box);
  }
  for (const DtRow& d : dts) {
    state->dt.ids.push_back(d.id);
    state->dt.scores.push_back(d.score);
    state->dt.areas.push_back(d.area >= 0 ? d.area : d.box.w * d.box.h);
    state->dt.unmatched_ignore.push_back(0);
    state->dt.image_index.push_back(d.image);
    state->dt.category_index.push_back(d.category);
    dt_boxes.boxes.push_back(d.box);
  }
  state->gt.geometry = std::move(gt_boxes);
  state->dt.geometry = std::move(dt_boxes);
  build_group_indexes(*state);
  return state;
}

// Returns a marker text when fn throws nothing, so comparing the message also proves that the
// fault was raised. Exceptions of other types pass through to the caller.
std::string internal_message(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const InternalFault& fault) {
    return fault.message;
  }
  return "<no fault>";
}

// Matching on a hand-written IoU matrix: G ground truths (areas, crowd flags),
// D detections, all in one group.
struct MatchCase {
  std::vector<double> gt_areas;
  std::vector<uint8_t> gt_crowd;
  // Row-major, one row per detection: with two ground truths, {0.6, 0.6} is a single detection
  // that overlaps both equally.
  std::vector<double> ious;  // D x G
  std::vector<double> thresholds = {0.5};
  AreaRange range = {0, 1e10};
  // Empty means an area of 100 for each detection. It also gives the number of detections when
  // there are no ground truths, as the matrix is then empty too.
  std::vector<double> dt_areas = {};
  std::vector<uint8_t> unmatched_ignore = {};
};

// Output of match_group in group positions rather than ids. The detection columns are T x D, one
// row of detections per threshold, and -1 in dt_matches means unmatched.
struct MatchResult {
  std::vector<int32_t> dt_matches;
  std::vector<uint8_t> dt_ignore;
  std::vector<uint32_t> gt_order;
  std::vector<uint8_t> gt_range_ignore;
};

// Calls match_group directly on a state that has neither geometry nor group indexes: the IoUs come
// from the case, and the row lists simply number the detections and ground truths from 0.
MatchResult run_match(const MatchCase& c) {
  const size_t G = c.gt_areas.size();
  // The number of detections follows from the matrix size, 3 values over 1 ground truth being 3
  // detections; without ground truths that would divide by zero.
  const size_t D = G == 0 ? c.dt_areas.size() : c.ious.size() / G;
  EvaluatorState state;
  state.params.iou_thrs = c.thresholds;
  state.params.area_rng = {c.range};
  state.gt.areas = c.gt_areas;
  state.gt.iscrowd = c.gt_crowd;
  // The ignore column stays 0 even for crowds, so in these cases a ground truth is ignored through
  // its area alone. That is why the crowd case expects its three detections matched but not
  // ignored.
  state.gt.ignore.assign(G, 0);
  state.dt.scores.assign(D, 0.5);
  state.dt.areas = c.dt_areas.empty() ? std::vector<double>(D, 100.0) : c.dt_areas;
  state.dt.unmatched_ignore =
      c.unmatched_ignore.empty() ? std::vector<uint8_t>(D, 0) : c.unmatched_ignore;
  std::vector<uint32_t> dt_rows(D), gt_rows(G);
  for (uint32_t i = 0; i < D; ++i) dt_rows[i] = i;
  for (uint32_t i = 0; i < G; ++i) gt_rows[i] = i;
  const size_t T = c.thresholds.size();
  std::vector<double> scores(D);
  MatchResult r;
  // 7 occurs in none of the expected results, so a cell that match_group leaves unwritten fails
  // the comparison. The buffers are sized here because match_group fills them in place.
  r.dt_matches.assign(T * D, 7);
  r.dt_ignore.assign(T * D, 7);
  r.gt_order.assign(G, 7);
  r.gt_range_ignore.assign(G, 7);
  MatchScratch scratch;
  match_group(state, GroupIous{dt_rows, c.ious, gt_rows, 0}, 0,
              ImageEval{scores, r.dt_matches, r.dt_ignore, r.gt_range_ignore, r.gt_order}, scratch);
  return r;
}

}  // namespace

TEST(matching_tie_breaks_and_rules) {
  struct Row {
    const char* name;
    MatchCase input;
    std::vector<int32_t> matches;
    std::vector<uint8_t> ignore;
  };
  // In the second case the range ends at 1000, so the ground truth of area 5000 is ignored and the
  // detection keeps the counted one at 0.6 despite the 0.9. In the unmatched case, area 2000 is
  // out of range, the second detection carries the flag, and the third has neither, giving {1, 1,
  // 0}. With thresholds 0.5 and 0.7, an IoU of 0.6 matches in the first row and not in the second.
  const std::vector<Row> rows = {
      {"equal IoUs: the later gt_order position wins", {{100, 100}, {0, 0}, {0.6, 0.6}}, {1}, {0}},
      {"a non-ignored match stops before ignored gt",
       {{100, 5000}, {0, 0}, {0.6, 0.9}, {0.5}, {0, 1000}},
       {0},
       {0}},
      {"only an ignored candidate: matched and ignored",
       {{100, 5000}, {0, 0}, {0.1, 0.9}, {0.5}, {0, 1000}},
       {1},
       {1}},
      {"threshold 1.0 still matches a perfect overlap", {{100}, {0}, {1.0}, {1.0}}, {0}, {0}},
      {"a NaN IoU is a candidate", {{100}, {0}, {NAN}}, {0}, {0}},
      {"below the threshold: unmatched", {{100}, {0}, {0.49}}, {-1}, {0}},
      {"a matched gt is taken once", {{100}, {0}, {0.8, 0.9}}, {0, -1}, {0, 0}},
      {"a crowd gt absorbs several detections",
       {{100}, {1}, {0.8, 0.9, 0.7}},
       {0, 0, 0},
       {0, 0, 0}},
      {"unmatched: ignored by area or by the LVIS flag",
       {{100}, {0}, {0.1, 0.1, 0.1}, {0.5}, {0, 1000}, {2000, 50, 50}, {0, 1, 0}},
       {-1, -1, -1},
       {1, 1, 0}},
      {"per threshold", {{100}, {0}, {0.6}, {0.5, 0.7}}, {0, -1}, {0, 0}},
  };
  for (const Row& row : rows) {
    const MatchResult r = run_match(row.input);
    // The two checks below are shared by the whole table, so the name of the failing case is
    // printed first.
    if (r.dt_matches != row.matches || r.dt_ignore != row.ignore)
      std::fprintf(stderr, "case: %s\n", row.name);
    CHECK_EQ(r.dt_matches, row.matches);
    CHECK_EQ(r.dt_ignore, row.ignore);
  }
}

TEST(matching_orders_ignored_gt_last_and_checks_area_index) {
  // Crowd gts are ignored through the ignore column; area 5000 is out of range.
  MatchCase c{{100, 5000, 100, 5000}, {0, 0, 0, 0}, {0.1, 0.2, 0.3, 0.4}, {0.5}, {0, 1000}};
  const MatchResult r = run_match(c);
  // Ground truths 0 and 2 are in range and come first, 1 and 3 follow, and each part keeps its
  // input order.
  CHECK_EQ(r.gt_order, (std::vector<uint32_t>{0, 2, 1, 3}));
  // The flags follow gt_order, not the input rows: in row order they would read {0, 1, 0, 1}.
  CHECK_EQ(r.gt_range_ignore, (std::vector<uint8_t>{0, 0, 1, 1}));
  EvaluatorState state;
  state.params.area_rng = {{0, 1}};
  MatchScratch scratch;
  // With one area range, index 1 is just past the end. The group and the output are empty, so the
  // fault has to come from the index check itself.
  CHECK_EQ(internal_message([&] { match_group(state, GroupIous{}, 1, ImageEval{}, scratch); }),
           std::string("area range index out of range"));
}

TEST(hand_computed_evaluation) {
  // Two gts; detections: a hit (0.9), a miss (0.8), a hit (0.7).
  auto state = box_state(box_params(1, 1), {{1, 0, 0, {0, 0, 10, 10}}, {2, 0, 0, {20, 0, 10, 10}}},
                         {{11, 0, 0, {0, 0, 10, 10}, 0.9},
                          {12, 0, 0, {50, 50, 10, 10}, 0.8},
                          {13, 0, 0, {20, 0, 10, 10}, 0.7}});
  const RunResult r = run_evaluation(*state, true);
  CHECK_EQ((std::vector<size_t>{r.T, r.R, r.K, r.A, r.M}), (std::vector<size_t>{1, 3, 1, 1, 1}));
  const double first = 1.0 / (1.0 + kEps);
  // In score order the running recall is 0.5, 0.5, 1 and the running precision 1, 1/2, 2/3. Each
  // precision is raised to the best one at an equal or higher recall, giving 1, 2/3, 2/3. Recall
  // thresholds 0 and 0.5 are reached at the first detection, and 1.0 at the third.
  CHECK_EQ(r.precision, (std::vector<double>{first, first, 2.0 / (3.0 + kEps)}));
  // The score of the detection at which each recall threshold is first reached.
  CHECK_EQ(r.scores, (std::vector<double>{0.9, 0.9, 0.7}));
  CHECK_EQ(r.recall, (std::vector<double>{1.0}));
  CHECK_EQ(r.eval_imgs.size(), size_t{1});
  const EvalImage& e = *r.eval_imgs[0];
  CHECK_EQ(e.image_id, int64_t{100});
  CHECK_EQ(e.category_id, int64_t{10});
  CHECK_EQ(e.max_det, uint64_t{100});
  CHECK_EQ(e.dt_ids, (std::vector<int64_t>{11, 12, 13}));
  CHECK_EQ(e.gt_ids, (std::vector<int64_t>{1, 2}));
  // Records hold ids, not positions, and 0 marks an unmatched detection, unlike the -1 of
  // match_group. The ids in these tests therefore start at 1 or above.
  CHECK_EQ(e.dt_matches, (std::vector<int64_t>{1, 0, 2}));
  CHECK_EQ(e.gt_matches, (std::vector<int64_t>{11, 13}));
  CHECK_EQ(e.dt_ignore, (std::vector<uint8_t>{0, 0, 0}));
}

TEST(accumulation_edge_cases) {
  EvalParams params = box_params(3, 3);
  params.rec_thrs = {0.0, 0.6};
  params.area_rng = {{0, 1e10}, {0, 50}};
  params.max_dets = {1, 10};
  // Category 0: one gt per image 0 and 1, one hit on image 0 only -> recall 0.5.
  // Category 1: gt without detections. Category 2: only a crowd gt (npig 0).
  auto state = box_state(params,
                         {{1, 0, 0, {0, 0, 10, 10}},
                          {2, 1, 0, {0, 0, 10, 10}},
                          {3, 0, 1, {0, 0, 10, 10}},
                          {4, 2, 2, {0, 0, 10, 10}, -1, 1}},
                         {{11, 0, 0, {0, 0, 10, 10}, 0.9},
                          {12, 0, 0, {0, 0, 10, 10}, 0.95},
                          {13, 2, 2, {0, 0, 10, 10}, 0.5}});
  const RunResult r = run_evaluation(*state, false);
  // Flat index of [T=1][R][K=3][A=2][M=2]. The factors 3, 2 and 2 repeat the sizes set above and
  // must change with them: p(0, 0, 1, 1) reads cell 3.
  auto p = [&](size_t rr, size_t k, size_t a, size_t m) {
    return r.precision[((rr * 3 + k) * 2 + a) * 2 + m];
  };
  // Recall has the same axes without the recall thresholds.
  auto rec = [&](size_t k, size_t a, size_t m) { return r.recall[(k * 2 + a) * 2 + m]; };
  auto s = [&](size_t rr, size_t k, size_t a, size_t m) {
    return r.scores[((rr * 3 + k) * 2 + a) * 2 + m];
  };
  // maxDet 1 keeps only the 0.95 detection, which matches; a recall threshold above
  // the final recall gives 0.
  CHECK_EQ(rec(0, 0, 0), 0.5);
  CHECK_EQ(p(0, 0, 0, 0), 1.0 / (1.0 + kEps));
  CHECK_EQ(s(0, 0, 0, 0), 0.95);
  CHECK_EQ(p(1, 0, 0, 0), 0.0);
  CHECK_EQ(s(1, 0, 0, 0), 0.0);
  // maxDet 10: the 0.9 duplicate is a false positive after the hit.
  CHECK_EQ(rec(0, 0, 1), 0.5);
  CHECK_EQ(p(0, 0, 0, 1), 1.0 / (1.0 + kEps));
  // No detections: zeros. Area range "small" ignores every 100-pixel gt: -1.
  CHECK_EQ(rec(1, 0, 1), 0.0);
  CHECK_EQ(p(0, 1, 0, 1), 0.0);
  CHECK_EQ(s(0, 1, 0, 1), 0.0);
  CHECK_EQ(rec(0, 1, 1), -1.0);
  CHECK_EQ(p(0, 0, 1, 1), -1.0);
  // Only crowd gt: npig 0 leaves -1.
  CHECK_EQ(rec(2, 0, 1), -1.0);
  CHECK_EQ(p(0, 2, 0, 1), -1.0);
  CHECK_EQ(s(1, 2, 0, 1), -1.0);
}

TEST(equal_scores_rank_earlier_images_first) {
  // Image 0's detection misses, image 1's hits, both at score 0.5: the miss comes first.
  auto state = box_state(box_params(2, 1), {{1, 1, 0, {0, 0, 10, 10}}},
                         {{11, 1, 0, {0, 0, 10, 10}, 0.5}, {12, 0, 0, {0, 0, 10, 10}, 0.5}});
  const RunResult r = run_evaluation(*state, false);
  // Hit first would give 1 / (1 + eps) at recall 0.
  const double half = 1.0 / (2.0 + kEps);
  // The miss gives precision 0 at recall 0, then the hit gives 1/2 at recall 1. Raising earlier
  // entries to later ones makes it 1/2 at all three thresholds. The input lists the detection of
  // image 1 first, so the rank comes from the image index and not from the input order.
  CHECK_EQ(r.precision, (std::vector<double>{half, half, half}));
}

TEST(without_categories_one_slot_pools_all) {
  EvalParams params = box_params(2, 2);
  params.use_cats = false;
  auto state = box_state(params, {{1, 0, 0, {0, 0, 10, 10}}, {2, 0, 1, {20, 0, 10, 10}}},
                         {{11, 0, 1, {20, 0, 10, 10}, 0.5}, {12, 0, 0, {0, 0, 10, 10}, 0.5}});
  const RunResult r = run_evaluation(*state, true);
  // The category axis shrinks to one slot although cat_ids still lists two, and records of that
  // slot carry the id -1.
  CHECK_EQ(r.K, size_t{1});
  CHECK_EQ(r.eval_imgs.size(), size_t{2});  // K x A x I
  CHECK(!r.eval_imgs[1].has_value());       // image 1 has nothing
  const EvalImage& e = *r.eval_imgs[0];
  CHECK_EQ(e.category_id, int64_t{-1});
  // Equal scores: category 0 before category 1; the box geometry matches across categories.
  CHECK_EQ(e.dt_ids, (std::vector<int64_t>{12, 11}));
  CHECK_EQ(e.dt_matches, (std::vector<int64_t>{1, 2}));
  CHECK_EQ(r.recall, (std::vector<double>{1.0}));
}

TEST(empty_max_dets_and_empty_thresholds) {
  EvalParams params = box_params(1, 1);
  params.max_dets = {};
  auto state = box_state(params, {{1, 0, 0, {0, 0, 10, 10}}}, {{11, 0, 0, {0, 0, 10, 10}, 0.9}});
  RunResult r = run_evaluation(*state, true);
  // An empty list of caps gives empty result arrays, yet the record of the image is still made,
  // with a cap of 0 and no detections.
  CHECK_EQ(r.M, size_t{0});
  CHECK(r.precision.empty() && r.recall.empty());
  CHECK(r.eval_imgs[0]->dt_ids.empty());
  CHECK_EQ(r.eval_imgs[0]->max_det, uint64_t{0});

  params = box_params(1, 1);
  params.iou_thrs = {};
  // Without thresholds the floor is at its upper bound. The cases below show the rest of the rule:
  // the lowest threshold counts, clamped between 0 and 0.9999999999, so -3 becomes 0 and 1.5 comes
  // down to the bound; a NaN among the thresholds gives 0.
  CHECK_EQ(prune_floor(params), kMaxIouThreshold);
  params.iou_thrs = {0.75, -3.0};
  CHECK_EQ(prune_floor(params), 0.0);
  params.iou_thrs = {1.5};
  CHECK_EQ(prune_floor(params), 0.9999999999);
  params.iou_thrs = {0.5, NAN};
  CHECK_EQ(prune_floor(params), 0.0);
}

TEST(runs_repeat_and_count_phases) {
  // Shifting a 10 x 10 box by 1 gives an IoU of 90 / 110, a hit at 0.5; shifting by 5 gives 50 /
  // 150, a miss. The repeated runs so compare a hit as well as a miss.
  auto state = box_state(box_params(1, 2), {{1, 0, 0, {0, 0, 10, 10}}, {2, 0, 1, {0, 0, 10, 10}}},
                         {{11, 0, 0, {1, 0, 10, 10}, 0.9}, {12, 0, 1, {5, 0, 10, 10}, 0.8}});
  CHECK_EQ(phase_timings(*state).iou, uint64_t{0});
  const RunResult a = run_evaluation(*state, false);
  const RunResult b = run_evaluation(*state, false);
  CHECK_EQ(a.precision, b.precision);
  CHECK_EQ(a.recall, b.recall);
  // Each result owns its arrays; a second run must not hand out or overwrite the buffer of the
  // first.
  CHECK(a.precision.data() != b.precision.data());
  CHECK(phase_timings(*state).iou > 0);
}

// Entries in (group, rank) order take the radix sort, others the comparison sort:
// both give the order of a stable sort by score_before, with ties, -0 and 0, NaN
// and infinities among the scores.
TEST(sort_ranked_is_a_stable_score_sort) {
  testing::Rng rng(7);
  const double specials[] = {0.0, -0.0, NAN, INFINITY, -INFINITY, 1e-310, -1e-310, -2.5};
  for (const size_t n : {size_t{10}, size_t{5000}}) {
    std::vector<RankedEntry> entries;
    for (uint32_t i = 0; i < n; ++i) {
      // About nine in ten scores come from 1000 values, so 5000 entries hold many ties, and ties
      // are where a stable sort differs from others.
      const double score = rng() % 10 == 0 ? specials[rng() % 8] : 0.001 * double(rng() % 1000);
      // Seven entries per group: i = 15 becomes group 2, rank 1. The pairs rise with i and do not
      // repeat, so a pair identifies its entry.
      entries.push_back({score, i / 7, i % 7});
    }
    // Taken before the loop below, since sort_ranked works in place and overwrites entries.
    std::vector<RankedEntry> expected = entries;
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& x, const auto& y) { return score_before(x.score, y.score); });
    std::vector<RankedEntry> shuffled = entries;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    // The shuffled input must reach the same order as the ordered one, so ties have to be settled
    // by group and rank and not by input position.
    for (std::vector<RankedEntry>* input : {&entries, &shuffled}) {
      sort_ranked(*input);
      CHECK_EQ(input->size(), n);
      for (size_t i = 0; i < n; ++i) {
        // Scores are left out of the comparison because NaN is unequal to itself; group and rank
        // are enough to tell entries apart.
        CHECK((*input)[i].group == expected[i].group && (*input)[i].rank == expected[i].rank);
      }
    }
  }
}

// A slot large enough that its groups and area ranges are spread over the pool:
// every threshold's cells equal those of an evaluation at that threshold alone,
// which stays on one thread.
TEST(large_slot_spread_over_the_pool_as_alone) {
  testing::Rng rng(41);
  std::vector<GtRow> gts;
  std::vector<DtRow> dts;
  const uint32_t images = 300;
  for (uint32_t i = 0; i < images; ++i) {
    const size_t n_gt = 2 + rng() % 6;
    for (size_t g = 0; g < n_gt; ++g) {
      const Bbox box{double(rng() % 500), double(rng() % 400), 5.0 + rng() % 120,
                     5.0 + rng() % 120};
      gts.push_back({int64_t(gts.size() + 1), i, 0, box, -1, uint8_t(rng() % 50 == 0)});
      for (size_t d = 0; d < 3; ++d) {
        // Shifts of up to 10 pixels and scales from 0.7 to 1.29 spread the IoUs, so the thresholds
        // from 0.5 to 0.95 disagree about which detections are hits.
        const Bbox jittered{box.x + double(rng() % 21) - 10, box.y + double(rng() % 21) - 10,
                            box.w * (0.7 + 0.01 * double(rng() % 60)),
                            box.h * (0.7 + 0.01 * double(rng() % 60))};
        dts.push_back({int64_t(dts.size() + 1), i, 0, jittered, 0.01 * double(rng() % 100)});
      }
    }
  }
  EvalParams params = box_params(images, 1);
  params.iou_thrs.clear();
  for (int t = 0; t < 10; ++t) params.iou_thrs.push_back(0.5 + 0.05 * t);
  params.rec_thrs.clear();
  for (int r = 0; r <= 100; ++r) params.rec_thrs.push_back(0.01 * r);
  params.max_dets = {1, 10, 100};
  params.area_rng = {{0, 1e10}, {0, 1024}, {1024, 9216}, {9216, 1e10}};
  const auto all = box_state(params, gts, dts);
  const RunResult together = run_evaluation(*all, false);
  // Keeps the workload at 32768 or more pairs of detection and threshold. The size depends on the
  // random draw, so this catches a change above that makes it too small. At one threshold there
  // are at most 300 * 7 * 3 = 6300 pairs, well under that bound.
  CHECK(dts.size() * params.iou_thrs.size() >= (size_t{1} << 15));
  // Guards against a comparison of results that are zero or -1 throughout, which would agree
  // without proving anything.
  CHECK(*std::max_element(together.precision.begin(), together.precision.end()) > 0.5);
  const size_t R = params.rec_thrs.size(), A = params.area_rng.size(), M = params.max_dets.size();
  for (size_t t = 0; t < params.iou_thrs.size(); ++t) {
    EvalParams single = params;
    single.iou_thrs = {params.iou_thrs[t]};
    // The temporary state lives until the end of this statement, and so through the whole run.
    const RunResult alone = run_evaluation(*box_state(single, gts, dts), false);
    // The threshold is the outermost axis and there is one category, so the cells of threshold t
    // start at t * R * A * M. With 101 * 4 * 3 = 1212 cells each, t = 2 starts at 2424. Equality
    // is exact: splitting the work must not change even the last bit.
    for (size_t i = 0; i < R * A * M; ++i) {
      CHECK_EQ(together.precision[t * R * A * M + i], alone.precision[i]);
      CHECK_EQ(together.scores[t * R * A * M + i], alone.scores[i]);
    }
    for (size_t i = 0; i < A * M; ++i) CHECK_EQ(together.recall[t * A * M + i], alone.recall[i]);
  }
}

TEST(keypoint_similarity) {
  auto state = std::make_unique<EvaluatorState>();
  EvalParams& p = state->params;
  p = box_params(1, 1);
  p.iou_type = IouType::kKeypoints;
  p.iou_thrs = {0.5};
  p.kpt_sigmas = {0.5, 0.5};  // variance (2 * 0.5)^2 = 1
  // gt 0: both keypoints labelled; gt 1: none labelled (box distance); area 2.
  state->gt.ids = {1, 2};
  state->gt.areas = {2, 2};
  state->gt.iscrowd = {0, 0};
  state->gt.ignore = {0, 0};
  state->gt.boxes = {{0, 0, 10, 10}, {0, 0, 10, 10}};
  state->gt.image_index = {0, 0};
  state->gt.category_index = {0, 0};
  // Coordinates, labels, offsets. With no offsets the instances are packed, so ground truth 1
  // starts at coordinate 4, after the two x, y pairs of ground truth 0.
  state->gt.geometry = Keypoints{{0, 0, 5, 5, 0, 0, 0, 0}, {1, 1, 0, 0}, {}};
  state->gt.num_keypoints = 2;
  state->dt.ids = {11};
  state->dt.scores = {0.9};
  state->dt.areas = {2};
  state->dt.unmatched_ignore = {0};
  state->dt.image_index = {0};
  state->dt.category_index = {0};
  // Detection at (2, 0) and (5, 5); offsets put it after two unused pairs.
  state->dt.geometry = Keypoints{{9, 9, 9, 9, 2, 0, 5, 5}, {}, {4}};
  state->dt.num_keypoints = 2;
  build_group_indexes(*state);
  std::vector<Group> groups;
  slot_groups(state->gt_groups, state->dt_groups, 0, groups);
  std::vector<uint32_t> rows(1);
  // One detection by two ground truths. The caller sizes both buffers, and compute_group_ious
  // fills them.
  std::vector<double> ious(2);
  IouScratch scratch;
  compute_group_ious(*state, groups[0], rows, ious, scratch);
  // gt 0: e = 4 / 1 / 2 / 2 = 1 for the first keypoint, 0 for the second.
  CHECK_EQ(ious[0], (std::exp(-1.0) + 1.0) / 2);
  // gt 1: box enlarged to [-10, 20]; (2, 0) and (5, 5) are inside: distance 0.
  CHECK_EQ(ious[1], 1.0);
  // Fewer sigmas than keypoints is a fault.
  state->params.kpt_sigmas = {0.5};
  CHECK_EQ(internal_message([&] { compute_group_ious(*state, groups[0], rows, ious, scratch); }),
           std::string("fewer keypoint sigmas than keypoints"));
  // The sigmas are restored first, as the earlier fault could otherwise be raised in place of the
  // one tested next.
  state->params.kpt_sigmas = {0.5, 0.5};
  // Two keypoints need four coordinates and three are given, so the read would pass the end of the
  // array.
  state->dt.geometry = Keypoints{{2, 0, 5}, {}, {}};
  CHECK_EQ(internal_message([&] { compute_group_ious(*state, groups[0], rows, ious, scratch); }),
           std::string("detection keypoint coordinates out of bounds"));
}

// Without use_area, in xtcocotools' mode, a keypoint ground truth's area ranges
// test its OKS scale, 0.53 of its box's area, instead of its area; a detection's
// still test its own area.
TEST(keypoint_area_ranges_without_use_area_test_the_box_scale) {
  for (const bool use_area : {true, false}) {
    auto state = std::make_unique<EvaluatorState>();
    EvalParams& p = state->params;
    p = box_params(1, 1);
    p.iou_type = IouType::kKeypoints;
    p.use_area = use_area;
    p.box_area_ranges = !use_area;  // xtcocotools' mode
    p.kpt_sigmas = {0.1};
    p.area_rng = {{0, 150}, {150, 1e10}};  // area 100 below, 0.53 * 400 = 212 above
    state->gt.ids = {1};
    state->gt.areas = {100};
    state->gt.iscrowd = {0};
    state->gt.ignore = {0};
    state->gt.boxes = {{0, 0, 20, 20}};
    state->gt.image_index = {0};
    state->gt.category_index = {0};
    state->gt.geometry = Keypoints{{5, 5}, {1}, {}};
    state->gt.num_keypoints = 1;
    state->dt.ids = {11};
    state->dt.scores = {0.9};
    // Outside the second range, yet recall there is 1 when the box scale is tested: a detection's
    // own area decides whether it is ignored only when it is unmatched.
    state->dt.areas = {100};
    state->dt.unmatched_ignore = {0};
    state->dt.image_index = {0};
    state->dt.category_index = {0};
    state->dt.geometry = Keypoints{{5, 5}, {}, {}};
    state->dt.num_keypoints = 1;
    build_group_indexes(*state);
    const RunResult result = run_evaluation(*state, false);
    // recall [T=1, K=1, A=2, M=1]: found where the ground truth is in range, -1
    // (no ground truth) in the other range.
    CHECK_EQ(result.recall, (std::vector<double>{use_area ? 1.0 : -1.0, use_area ? -1.0 : 1.0}));
  }
}

TEST(geometry_kinds_must_agree) {
  auto state =
      box_state(box_params(1, 1), {{1, 0, 0, {0, 0, 10, 10}}}, {{11, 0, 0, {0, 0, 10, 10}, 0.9}});
  // Only the geometry is replaced. There is still one detection in the same image and category, so
  // the group indexes remain valid.
  state->dt.geometry = Masks{{Rle{{100}, 10, 10}}};
  CHECK_EQ(internal_message([&] { run_evaluation(*state, false); }),
           std::string("ground truth and detection geometry kinds disagree"));
  // Shared and owned boxes are one kind.
  state->dt.geometry =
      SharedBoxes{std::make_shared<const std::vector<Bbox>>(std::vector<Bbox>{{0, 0, 10, 10}})};
  CHECK_EQ(run_evaluation(*state, false).recall, (std::vector<double>{1.0}));
}

TEST(boundary_iou_is_the_smaller_of_mask_and_boundary_except_for_crowds) {
  // 4 x 4 masks. gt: full 4x4 block; dt: left half. Their "boundaries" are chosen
  // to overlap less than the masks do.
  auto mask = [](std::vector<uint8_t> pixels) { return rle_encode(pixels, 4, 4); };
  const Rle full = mask(std::vector<uint8_t>(16, 1));
  // In column-major order the first 8 of 16 pixels are the two left columns of four.
  std::vector<uint8_t> half_pixels(16, 0);
  for (size_t i = 0; i < 8; ++i) half_pixels[i] = 1;
  const Rle half = mask(half_pixels);
  std::vector<uint8_t> corner_pixels(16, 0);
  corner_pixels[0] = 1;
  const Rle corner = mask(corner_pixels);

  auto state = std::make_unique<EvaluatorState>();
  state->params = box_params(1, 1);
  state->params.iou_type = IouType::kBoundary;
  // A threshold of 0 keeps prune_floor at 0, so the 1/16 expected below does not fall under it.
  state->params.iou_thrs = {0.0};
  state->gt.ids = {1, 2};
  state->gt.areas = {16, 16};
  // The two ground truths share the same mask and boundary, so the different IoUs below come from
  // the crowd flag alone.
  state->gt.iscrowd = {0, 1};
  state->gt.ignore = {0, 1};
  state->gt.image_index = {0, 0};
  state->gt.category_index = {0, 0};
  state->gt.geometry = MasksAndBoundaries{{full, full}, {full, full}};
  state->dt.ids = {11};
  state->dt.scores = {0.9};
  state->dt.areas = {8};
  state->dt.unmatched_ignore = {0};
  state->dt.image_index = {0};
  state->dt.category_index = {0};
  state->dt.geometry = MasksAndBoundaries{{half}, {corner}};
  build_group_indexes(*state);
  std::vector<Group> groups;
  slot_groups(state->gt_groups, state->dt_groups, 0, groups);
  std::vector<uint32_t> rows(1);
  std::vector<double> ious(2);
  IouScratch scratch;
  compute_group_ious(*state, groups[0], rows, ious, scratch);
  CHECK_EQ(ious[0], 1.0 / 16);  // min(8/16, 1/16)
  CHECK_EQ(ious[1], 1.0);       // crowd: mask IoU 8 / 8 (intersection over detection area)
}

TEST(per_instance_verdicts) {
  // A crowd gt (ignored) absorbs two detections; a normal gt is matched by the
  // third-ranked detection only.
  auto state =
      box_state(box_params(1, 1), {{1, 0, 0, {0, 0, 10, 10}, -1, 1}, {2, 0, 0, {20, 0, 10, 10}}},
                {{11, 0, 0, {0, 0, 10, 10}, 0.9},
                 {12, 0, 0, {0, 0, 10, 5}, 0.8},
                 {13, 0, 0, {20, 0, 10, 10}, 0.7}});
  InstanceVerdicts v = per_instance(*state, 0, 0, 100);
  CHECK_EQ(v.detections.dt_id, (std::vector<int64_t>{11, 12, 13}));
  CHECK_EQ(v.detections.gt_id, (std::vector<int64_t>{1, 1, 2}));
  // Against a crowd the intersection is divided by the detection's area: detection 12 covers 50
  // pixels, all inside, giving 50 / 50 = 1. The ordinary IoU would be 50 / 100.
  CHECK_EQ(v.detections.iou, (std::vector<double>{1.0, 1.0, 1.0}));
  CHECK_EQ(v.detections.ignore, (std::vector<uint8_t>{1, 1, 0}));
  CHECK_EQ(v.ground_truths.gt_id, (std::vector<int64_t>{2, 1}));  // non-ignored first
  CHECK_EQ(v.ground_truths.matched, (std::vector<uint8_t>{1, 1}));
  v = per_instance(*state, 0, 0, 2);  // the match of gt 2 is beyond max_det
  CHECK_EQ(v.ground_truths.matched, (std::vector<uint8_t>{0, 1}));
  // A cap of 0 leaves no detections, but the ground truths are still listed, as unmatched.
  v = per_instance(*state, 0, 0, 0);
  CHECK(v.detections.dt_id.empty());
  CHECK_EQ(v.ground_truths.matched, (std::vector<uint8_t>{0, 0}));
  // An index beyond the settings is the caller's mistake, named by its argument.
  auto index_error = [&](uint64_t t, uint64_t a, uint64_t cap) -> std::string {
    try {
      per_instance(*state, t, a, cap);
    } catch (const UserError& e) {
      // An error of another kind gets a prefix, so the message checks below test the kind as well.
      return e.kind == ErrorKind::kIndex ? e.message : "not an IndexError: " + e.message;
    }
    return "no error";
  };
  CHECK_EQ(index_error(1, 0, 100), std::string("t_idx is 1, out of range for 1 IoU thresholds"));
  // A bad index is reported even with a cap of 0, so the empty result must not be returned before
  // the indexes are checked.
  CHECK_EQ(index_error(1, 0, 0), std::string("t_idx is 1, out of range for 1 IoU thresholds"));
  CHECK_EQ(index_error(0, 1, 100), std::string("a_idx is 1, out of range for 1 area ranges"));
}

TEST(lvis_configuration) {
  auto state =
      box_state(box_params(2, 1), {{1, 0, 0, {0, 0, 10, 10}, -1, 1}, {2, 1, 0, {0, 0, 10, 10}}},
                {{11, 0, 0, {50, 50, 10, 10}, 0.9}, {12, 1, 0, {0, 0, 10, 10}, 0.5}});
  const std::vector<uint8_t> wrong = {0};
  bool thrown = false;
  try {
    configure_lvis(*state, wrong, {}, false);
  } catch (const UserError& e) {
    thrown = e.kind == ErrorKind::kValue &&
             e.message == "LVIS ignore flags do not match ground-truth length";
  }
  CHECK(thrown);
  // The failed call left the crowd flags as they were, so the length has to be checked before
  // anything is written.
  CHECK_EQ(state->gt.iscrowd, (std::vector<uint8_t>{1, 0}));  // unchanged
  // Image 100 is non-exhaustive: the unmatched 0.9 detection no longer counts.
  const std::vector<uint8_t> ignore = {0, 0};
  // Pairs of image id and category id, not indexes. Image 999 is not in img_ids, and its pair is
  // accepted without effect.
  const std::vector<std::pair<int64_t, int64_t>> pairs = {{100, 10}, {999, 10}};
  configure_lvis(*state, ignore, pairs, false);
  CHECK_EQ(state->gt.iscrowd, (std::vector<uint8_t>{0, 0}));
  CHECK_EQ(state->dt.unmatched_ignore, (std::vector<uint8_t>{1, 0}));
  RunResult r = run_evaluation(*state, false);
  // Ground truth 1 is no longer a crowd, so two count and one is found. Detection 11 is unmatched
  // in the listed pair and drops out; had it counted as a miss ranked first, the precision would
  // be 1 / (2 + eps).
  CHECK_EQ(r.recall, (std::vector<double>{0.5}));
  CHECK_EQ(r.precision[0], 1.0 / (1.0 + kEps));
  // With no pairs, the flag that the previous call set for detection 11 is 0 again: flags do not
  // pile up from call to call.
  configure_lvis(*state, ignore, {}, true);
  CHECK_EQ(state->dt.unmatched_ignore, (std::vector<uint8_t>{0, 0}));
}

namespace {

// A random box workload: several images and categories, crowds, equal scores.
std::unique_ptr<EvaluatorState> random_state(uint32_t seed, bool use_cats) {
  testing::Rng rng(seed);
  auto uniform = [&](double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
  };
  EvalParams params = box_params(12, 3);
  params.use_cats = use_cats;
  params.iou_thrs = {0.5, 0.75, 0.9};
  params.rec_thrs = {0.0, 0.25, 0.5, 0.75, 1.0};
  params.max_dets = {1, 3, 10};
  params.area_rng = {{0, 1e10}, {0, 400}, {400, 1e10}};
  std::vector<GtRow> gts;
  std::vector<DtRow> dts;
  for (uint32_t i = 0; i < 12; ++i) {
    // Zero to four ground truths per image, so an image may stay empty and leave a record without
    // a value.
    for (int n = rng() % 5; n > 0; --n) {
      const Bbox box{uniform(0, 50), uniform(0, 50), uniform(5, 40), uniform(5, 40)};
      gts.push_back(
          {int64_t(gts.size() + 1), i, uint32_t(rng() % 3), box, -1, uint8_t(rng() % 8 == 0)});
      for (int k = rng() % 4; k > 0; --k) {
        // Widths start at 5 or more and lose at most 4, so the moved box keeps a positive width.
        const Bbox near{box.x + uniform(-4, 4), box.y + uniform(-4, 4), box.w + uniform(-4, 4),
                        box.h};
        // The detection takes the category of its ground truth, so the two meet in one group when
        // categories are used. Four possible scores, 0 to 0.75, make ties common.
        dts.push_back(
            {int64_t(dts.size() + 1), i, gts.back().category, near, double(rng() % 4) / 4});
      }
    }
  }
  return box_state(params, gts, dts);
}

}  // namespace

TEST(concurrent_runs_agree_and_per_instance_agrees_with_records) {
  for (bool use_cats : {true, false}) {
    auto state = random_state(11, use_cats);
    const RunResult first = run_evaluation(*state, true);
    std::vector<RunResult> results(4);
    std::vector<std::thread> threads;
    // The runs share one state, and each thread writes its own element. results has its final size
    // before the threads start, so the captured references stay valid.
    for (auto& r : results) threads.emplace_back([&] { r = run_evaluation(*state, false); });
    for (auto& t : threads) t.join();
    for (const RunResult& r : results) {
      CHECK(r.precision == first.precision && r.recall == first.recall && r.scores == first.scores);
    }
    // per_instance at (t, a) with the full cap repeats the records of area range a.
    const size_t A = first.A, I = state->params.img_ids.size();
    for (size_t t = 0; t < first.T; ++t) {
      for (size_t a = 0; a < A; ++a) {
        const InstanceVerdicts v = per_instance(*state, t, a, 100);
        std::vector<int64_t> dt_ids, gt_ids, gt_matches;
        for (size_t k = 0; k < first.K; ++k) {
          for (size_t i = 0; i < I; ++i) {
            // Records are laid out as K x A x I. Walking categories and then images gives the
            // order in which per_instance lists its rows.
            const auto& e = first.eval_imgs[(k * A + a) * I + i];
            if (!e) continue;
            const size_t D = e->dt_ids.size();
            for (size_t d = 0; d < D; ++d) {
              dt_ids.push_back(e->dt_ids[d]);
              // A record marks an unmatched detection with 0, per_instance with -1, so the value
              // is translated before comparing. Row t of the T x D matches starts at t * D.
              gt_matches.push_back(e->dt_matches[t * D + d] == 0 ? -1 : e->dt_matches[t * D + d]);
            }
            gt_ids.insert(gt_ids.end(), e->gt_ids.begin(), e->gt_ids.end());
          }
        }
        CHECK_EQ(v.detections.dt_id, dt_ids);
        CHECK_EQ(v.detections.gt_id, gt_matches);
        CHECK_EQ(v.ground_truths.gt_id, gt_ids);
      }
    }
  }
}

TEST_MAIN()
