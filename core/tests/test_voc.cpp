// The VOC/DOTA average precision: the class matching's rules (one ranking across
// images, best IoU without fall back, difficult ground truths), both
// interpolations on hand-worked curves, and the run over a state with its errors.
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "check.hpp"
#include "tallyframe/error.hpp"
#include "tallyframe/eval.hpp"
#include "tallyframe/voc.hpp"

using namespace tallyframe;
using tallyframe::testing::rows;

namespace {

// One image written out: D scores and positions, a D x G matrix, G flags.
struct Image {
  std::vector<double> scores;
  // Positions decide the order of equal scores across images, so they count over the whole input
  // and not within one image.
  std::vector<uint32_t> positions;
  // Stored row by row, one row per detection: with two ground truths, {0.9, 0.6, 0.8, 0.7} gives
  // the second detection the IoUs 0.8 and 0.7.
  std::vector<double> ious;
  std::vector<uint8_t> difficult;

  VocImage view() const { return VocImage{scores, positions, ious, difficult}; }
};

VocClassMatch match(const std::vector<Image>& images, double threshold = 0.5) {
  std::vector<VocImage> views;
  for (const Image& image : images) views.push_back(image.view());
  return voc_match_class(views, threshold);
}

constexpr uint8_t TP = kVocTruePositive, FP = kVocFalsePositive, DIFF = kVocDifficult;

// An InternalFault gets a prefix so that a broken internal rule can't be mistaken for a refusal of
// the user's input. A call that throws nothing yields a text of its own, so a missing error fails
// the comparison.
template <class Fn>
std::string error_message(const Fn& fn) {
  try {
    fn();
  } catch (const UserError& error) {
    return error.message;
  } catch (const InternalFault& fault) {
    return "internal: " + fault.message;
  }
  return "<no error>";
}

}  // namespace

TEST(class_matching_rules) {
  struct Row {
    const char* name;
    std::vector<Image> images;
    // In ranking order, highest score first, not in the order the images list their detections;
    // `scores` runs parallel to it.
    std::vector<uint8_t> verdicts;
    std::vector<double> scores;
    // Counts the ground truths that are not difficult: flags {0, 1} give 1, and a single difficult
    // object gives 0.
    uint64_t npos;
  };
  const std::vector<Row> table = {
      {"a taken ground truth gives a false positive, no fall back to the free one",
       {{{0.9, 0.8}, {0, 1}, {0.9, 0.6, 0.8, 0.7}, {0, 0}}},
       {TP, FP},
       {0.9, 0.8},
       2},
      {"equal IoUs: the first ground truth in input order",
       {{{0.9, 0.8}, {0, 1}, {0.7, 0.7, 0.7, 0.7}, {0, 0}}},
       {TP, FP},
       {0.9, 0.8},
       2},
      {"the best match difficult: neither, even when a free one also overlaps",
       {{{0.9}, {0}, {0.6, 0.9}, {0, 1}}},
       {DIFF},
       {0.9},
       1},
      {"a difficult ground truth is never taken",
       {{{0.9, 0.8}, {0, 1}, {0.9, 0.9}, {1}}},
       {DIFF, DIFF},
       {0.9, 0.8},
       0},
      {"an IoU equal to the threshold is not above it", {{{0.9}, {0}, {0.5}, {0}}}, {FP}, {0.9}, 1},
      {"an image without ground truth: false positives", {{{0.9}, {0}, {}, {}}}, {FP}, {0.9}, 0},
      {"a NaN IoU is the best (np.argmax, np.max) and above no threshold",
       {{{0.9}, {0}, {0.6, std::nan("")}, {0, 0}}},
       {FP},
       {0.9},
       2},
      {"one ranking across images, equal scores in input position order",
       {{{0.7, 0.5}, {3, 1}, {0.9, 0.9}, {0}}, {{0.7, 0.6}, {2, 0}, {0.1, 0.8}, {0}}},
       {FP, TP, TP, FP},
       {0.7, 0.7, 0.6, 0.5},
       2},
  };
  // The first row traced: 0.9 takes ground truth 0. The detection at 0.8 also overlaps that one
  // best (0.8), finds it taken and is a false positive, although ground truth 1 is free and its
  // 0.7 is above the threshold. In the last row the two 0.7 scores tie, so position 2 (IoU 0.1, a
  // miss) ranks before position 3 (a hit).
  for (const Row& row : rows(table)) {
    const VocClassMatch m = match(row.images);
    if (m.verdicts != row.verdicts) std::fprintf(stderr, "case: %s\n", row.name);
    CHECK_EQ(m.verdicts, row.verdicts);
    CHECK_EQ(m.scores, row.scores);
    CHECK_EQ(m.npos, row.npos);
  }
  // Only the positions are wrong here: two of them for one score, while the 1 x 1 matrix and the
  // single flag agree.
  Image broken{{0.9}, {0, 1}, {0.5}, {0}};
  CHECK_EQ(error_message([&] { match({broken}); }),
           std::string("internal: VOC matching: an image's spans disagree in size"));
}

TEST(average_precision_by_hand) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    const char* name;
    std::vector<uint8_t> verdicts;
    uint64_t npos;
    double eleven_point;
    double all_point;
  };
  // TP, FP, TP of 2: recall .5 .5 1, precision 1 .5 2/3; six thresholds up to 0.5
  // see precision 1, five see 2/3.
  const double two_thirds = 2.0 / 3.0;
  // Comes to (6 + 5 * 2/3) / 11, about 0.848, against 0.833 for the area under the same curve.
  // Each term is divided before it is added, which keeps the rounding within the tight tolerance
  // below.
  double eleven = 0;
  for (int i = 0; i < 11; ++i) eleven += (i <= 5 ? 1.0 : two_thirds) / 11.0;
  // 3 of 10 found by the first three: recall exactly 0.3 is below np.arange's
  // 0.30000000000000004, so only the thresholds 0, 0.1 and 0.2 see precision 1.
  const std::vector<uint8_t> three(3, TP);
  // Gives 3/11, about 0.273, where the all-point area is 0.3: the two interpolations differ even
  // on a curve of pure hits.
  double three_sum = 0;
  for (int i = 0; i < 11; ++i) three_sum += (i <= 2 ? 1.0 : 0.0) / 11.0;
  // Summed rather than written as 1.0, since eleven rounded elevenths need not add up to exactly
  // 1.
  double eleven_ones = 0;
  for (int i = 0; i < 11; ++i) eleven_ones += 1.0 / 11.0;
  const std::vector<Row> table = {
      {"hand-worked curve", {TP, FP, TP}, 2, eleven, 0.5 + 0.5 * two_thirds},
      {"no detections", {}, 3, 0.0, 0.0},
      {"no ground truth", {FP}, 0, nan, nan},
      {"only false positives", {FP, FP}, 1, 0.0, 0.0},
      {"a difficult first: precision 0 at recall 0, then the hit", {DIFF, TP}, 1, eleven_ones, 1.0},
      {"recall 0.3 exactly", three, 10, three_sum, 0.3},
  };
  for (const Row& row : rows(table)) {
    const double e = voc_average_precision(row.verdicts, row.npos, VocInterpolation::kElevenPoint);
    const double a = voc_average_precision(row.verdicts, row.npos, VocInterpolation::kAllPoint);
    // NaN compares unequal to everything, itself included, so the tolerance checks below would
    // fail on it. Without ground truth both interpolations are undefined, so one column decides
    // for both.
    if (std::isnan(row.eleven_point)) {
      CHECK(std::isnan(e));
      CHECK(std::isnan(a));
      continue;
    }
    CHECK(std::abs(e - row.eleven_point) < 1e-15);
    CHECK(std::abs(a - row.all_point) < 1e-15);
  }
}

namespace {

// Image and category columns hold indexes into `img_ids` and `cat_ids`, not ids: category index 2
// is class 30. Boxes are appended in the same loop as the columns, so box i belongs to row i.
std::unique_ptr<EvaluatorState> two_class_state() {
  auto state = std::make_unique<EvaluatorState>();
  EvalParams& p = state->params;
  p.img_ids = {1, 2};
  p.cat_ids = {10, 20, 30};
  // Also the lowest threshold the VOC evaluation accepts on this state; the error test asks for
  // 0.4 and is refused.
  p.iou_thrs = {0.5};
  p.rec_thrs = {0.0};
  // The evaluation refuses a largest limit below the number of detections, so this one admits any
  // number.
  p.max_dets = {UINT64_MAX};
  p.area_rng = {{0, 1e10}};
  p.iou_type = IouType::kBbox;
  // Class 10: two objects on image 1 (the second difficult), one on image 2.
  // Class 20: one object, no detection. Class 30: detections, no object.
  const std::vector<Bbox> gt_boxes = {
      {0, 0, 10, 10}, {20, 0, 10, 10}, {0, 0, 10, 10}, {5, 5, 5, 5}};
  const std::vector<uint32_t> gt_image = {0, 0, 1, 0}, gt_category = {0, 0, 0, 1};
  Boxes gts, dts;
  for (size_t i = 0; i < gt_boxes.size(); ++i) {
    state->gt.ids.push_back(int64_t(i + 1));
    state->gt.areas.push_back(gt_boxes[i].w * gt_boxes[i].h);
    state->gt.iscrowd.push_back(0);
    state->gt.ignore.push_back(0);
    state->gt.image_index.push_back(gt_image[i]);
    state->gt.category_index.push_back(gt_category[i]);
    gts.boxes.push_back(gt_boxes[i]);
  }
  // Class 10: the difficult object's double (neither), a hit on image 2, a miss,
  // a hit on image 1; class 30: one detection.
  const std::vector<Bbox> dt_boxes = {
      {20, 0, 10, 10}, {0, 0, 10, 10}, {50, 50, 5, 5}, {1, 0, 10, 10}, {0, 0, 3, 3}};
  // Already descending, so within class 10 the input order is the ranking. The fourth box is
  // shifted by 1 and overlaps its object by 90 / 110, about 0.82, well above 0.5.
  const std::vector<double> scores = {0.95, 0.9, 0.8, 0.7, 0.6};
  const std::vector<uint32_t> dt_image = {0, 1, 0, 0, 1}, dt_category = {0, 0, 0, 0, 2};
  for (size_t i = 0; i < dt_boxes.size(); ++i) {
    state->dt.ids.push_back(int64_t(i + 1));
    state->dt.scores.push_back(scores[i]);
    state->dt.areas.push_back(dt_boxes[i].w * dt_boxes[i].h);
    state->dt.unmatched_ignore.push_back(0);
    state->dt.image_index.push_back(dt_image[i]);
    state->dt.category_index.push_back(dt_category[i]);
    dts.boxes.push_back(dt_boxes[i]);
  }
  state->gt.geometry = std::move(gts);
  state->dt.geometry = std::move(dts);
  build_group_indexes(*state);
  return state;
}

}  // namespace

TEST(evaluation_over_a_state) {
  auto state = two_class_state();
  // One flag per ground truth, in the state's order; the second object of image 1 is the difficult
  // one.
  const std::vector<uint8_t> difficult = {0, 1, 0, 0};
  const auto classes = voc_evaluation(*state, difficult, 0.5, VocInterpolation::kAllPoint);
  CHECK_EQ(classes.size(), size_t{3});
  // Class 10 ranked: neither, TP (recall .5, precision 1), FP, TP (recall 1, 2/3).
  CHECK(std::abs(classes[0].ap - (0.5 + 0.5 * 2.0 / 3.0)) < 1e-15);
  CHECK_EQ(classes[0].npos, uint64_t{2});
  // The difficult match is counted here too: 4 detections are 2 hits, 1 miss and 1 that is
  // neither.
  CHECK_EQ(classes[0].detections, uint64_t{4});
  CHECK_EQ(classes[0].true_positives, uint64_t{2});
  CHECK_EQ(classes[0].difficult_matches, uint64_t{1});
  // An object that nobody detected gives 0, while a class without objects gives NaN; the two must
  // stay apart.
  CHECK_EQ(classes[1].ap, 0.0);
  CHECK_EQ(classes[1].npos, uint64_t{1});
  CHECK(std::isnan(classes[2].ap));
  CHECK_EQ(classes[2].detections, uint64_t{1});
  // A crowd region is difficult through the engine's ignore flag.
  state->gt.ignore[0] = 1;
  // With the first object ignored and the second difficult, only the one on image 2 still counts.
  const auto crowd = voc_evaluation(*state, difficult, 0.5, VocInterpolation::kAllPoint);
  CHECK_EQ(crowd[0].npos, uint64_t{1});
}

TEST(evaluation_errors) {
  auto state = two_class_state();
  const std::vector<uint8_t> flags(4, 0);
  const auto call = [&](std::span<const uint8_t> difficult, double threshold) {
    return error_message(
        [&] { voc_evaluation(*state, difficult, threshold, VocInterpolation::kElevenPoint); });
  };
  // The temporary vector lives until the whole check is done, so the span made from it stays valid
  // during the call.
  CHECK_EQ(call(std::vector<uint8_t>(3, 0), 0.5),
           std::string("difficult has 3 flags for 4 ground truths"));
  CHECK_EQ(call(flags, 1.5), std::string("the VOC IoU threshold must be in [0, 1], got 1.500000"));
  // NaN is neither below 0 nor above 1, so a range check made of those two comparisons would let
  // it through.
  CHECK_EQ(call(flags, std::nan("")),
           std::string("the VOC IoU threshold must be in [0, 1], got nan"));
  CHECK_EQ(call(flags, 0.4),
           std::string("the VOC IoU threshold is below the evaluator's smallest IoU threshold, "
                       "whose mask IoUs are pruned beneath it"));
  // The limit is held against all 5 detections of the state, although no single class has more
  // than 4.
  state->params.max_dets = {4};
  CHECK_EQ(call(flags, 0.5), std::string("VOC AP ranks every detection: the largest of max_dets "
                                         "must be at least the detection count, 5"));
  // The limit of 4 is still in place, so this also shows that the category rule is reported ahead
  // of it.
  state->params.use_cats = false;
  CHECK_EQ(call(flags, 0.5), std::string("VOC AP is computed per category: use_cats must be true"));
}

TEST_MAIN()
