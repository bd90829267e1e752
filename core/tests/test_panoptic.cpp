// Panoptic counts: the matching rules on small maps, the refused inputs with their
// messages, the run on the pool and the merge of tallies.
#include <string>
#include <vector>

#include "check.hpp"
#include "tallyframe/error.hpp"
#include "tallyframe/panoptic.hpp"

using namespace tallyframe;

namespace {

// One side of an image as parallel lists: entry k of each list belongs to segment k. The
// predictions in these tests leave crowd and areas empty, while the ground truth fills all four.
struct Side {
  std::vector<uint32_t> ids;
  std::vector<int64_t> categories;
  std::vector<uint8_t> crowd;
  std::vector<double> areas;
  SegmentsView view() const { return {ids, categories, crowd, areas}; }
};

// Category ids map to classes by their place in this list, so id 1 is counted in classes[0] and id
// 2 in classes[1].
const std::vector<int64_t> kCategoryIds = {1, 2};

PanopticTally tally_of(const std::vector<uint32_t>& gt, const std::vector<uint32_t>& pred,
                       const Side& gt_side, const Side& pred_side, uint32_t width = 0) {
  const PanopticCategories categories(kCategoryIds);
  PanopticTally tally;
  // The tally needs one entry per category before the image is counted, since the results are
  // added to those entries.
  tally.classes.resize(categories.size());
  // Width 0 makes the map a single row of all pixels. Both maps get the same width, and each
  // height follows from the number of ids.
  const uint32_t w = width == 0 ? static_cast<uint32_t>(gt.size()) : width;
  const IdMapView g{w, static_cast<uint32_t>(gt.size() / w), gt.data()};
  const IdMapView p{w, static_cast<uint32_t>(pred.size() / w), pred.data()};
  tally_panoptic_image(g, p, gt_side.view(), pred_side.view(), categories,
                       {"gt 'a.png' (image 7)", "dt 'a.png' (image 7)"}, tally);
  return tally;
}

// Returns the message of the refusal, or an empty string when the input is accepted, which equals
// none of the expected messages.
std::string error_of(const std::vector<uint32_t>& gt, const std::vector<uint32_t>& pred,
                     const Side& gt_side, const Side& pred_side, uint32_t width = 0) {
  try {
    tally_of(gt, pred, gt_side, pred_side, width);
  } catch (const UserError& error) {
    return error.message;
  }
  return "";
}

}  // namespace

// Segments of one map do not overlap, so an IoU above one half leaves room for at most one partner
// on each side, and the matching needs no search for the best pair.
TEST(match_needs_iou_above_half_with_void_left_out_of_the_union) {
  // gt segment 5: 4 pixels; prediction 9 covers 3 of them plus 2 VOID pixels:
  // union = 5 + 4 - 3 - 2 = 4, IoU 0.75.
  const std::vector<uint32_t> gt = {5, 5, 5, 5, 0, 0};
  const std::vector<uint32_t> pred = {9, 9, 9, 0, 9, 9};
  const PanopticTally t = tally_of(gt, pred, {{5}, {1}, {0}, {4}}, {{9}, {1}, {}, {}});
  CHECK_EQ(t.classes[0].tp, 1);
  CHECK_EQ(t.classes[0].fp, 0);
  CHECK_EQ(t.classes[0].fn, 0);
  CHECK_EQ(t.classes[0].iou, 0.75);
}

TEST(exactly_half_is_no_match) {
  const std::vector<uint32_t> gt = {5, 5, 6, 6};
  const std::vector<uint32_t> pred = {9, 9, 9, 9};
  // IoU of 9 with 5 is 2 / 4: a miss for 5 and 6, a false positive for 9.
  const PanopticTally t = tally_of(gt, pred, {{5, 6}, {1, 1}, {0, 0}, {2, 2}}, {{9}, {1}, {}, {}});
  // The comparison is strict: 2 shared pixels in a union of 2 + 4 - 2 = 4 give exactly 0.5.
  // Neither of the two segments is matched, so both are misses.
  CHECK_EQ(t.classes[0].tp, 0);
  CHECK_EQ(t.classes[0].fn, 2);
  CHECK_EQ(t.classes[0].fp, 1);
}

TEST(categories_must_agree) {
  const std::vector<uint32_t> gt = {5, 5};
  const std::vector<uint32_t> pred = {9, 9};
  // The segments cover each other completely, but categories 1 and 2 differ. The miss is counted
  // in the ground truth's class and the false positive in the prediction's.
  const PanopticTally t = tally_of(gt, pred, {{5}, {1}, {0}, {2}}, {{9}, {2}, {}, {}});
  CHECK_EQ(t.classes[0].fn, 1);
  CHECK_EQ(t.classes[1].fp, 1);
}

TEST(unmatched_prediction_mostly_on_void_or_its_categorys_last_crowd_is_no_false_positive) {
  // fp is the count expected in the class of the prediction's own category.
  struct Row {
    std::vector<uint32_t> gt;
    std::vector<uint32_t> pred;
    int64_t pred_category;
    int64_t fp;
  };
  // Crowds 3 (category 1) and 4 (category 1, listed last); 6 is category 2's crowd.
  const Row table[] = {
      {{0, 0, 0, 1, 1}, {9, 9, 9, 9, 9}, 1, 0},  // 3 of 5 on VOID
      {{0, 0, 1, 1, 1}, {9, 9, 9, 9, 9}, 1, 1},  // 2 of 5: counted
      {{4, 4, 0, 1, 1}, {9, 9, 9, 9, 9}, 1, 0},  // VOID plus the last crowd
      {{3, 3, 0, 1, 1}, {9, 9, 9, 9, 9}, 1, 1},  // an earlier crowd does not count
      {{4, 4, 0, 1, 1}, {9, 9, 9, 9, 9}, 2, 1},  // a crowd of another category neither
  };
  for (const Row& row : testing::rows(table)) {
    std::vector<uint32_t> gt = row.gt;
    // One pixel for each of the crowds 3, 4 and 6, because a listed segment that has no pixel in
    // its map is refused.
    gt.insert(gt.end(), {3, 4, 6});
    std::vector<uint32_t> pred = row.pred;
    // The added pixels are VOID in the prediction, so segment 9 keeps its 5 pixels and the shares
    // in the table stay as written.
    pred.insert(pred.end(), {0, 0, 0});
    // Listed areas must equal the pixel counts, so they are counted after the extra pixels went
    // in. In the third row, crowd 4 has 2 + 1 = 3 pixels.
    const double a3 = static_cast<double>(std::count(gt.begin(), gt.end(), 3u));
    const double a4 = static_cast<double>(std::count(gt.begin(), gt.end(), 4u));
    const double a1 = static_cast<double>(std::count(gt.begin(), gt.end(), 1u));
    // Segment 1 has category 2, so it cannot match a prediction of category 1. In the last row the
    // categories agree, but the IoU is 2 / (2 + 5 - 2 - 1) = 0.5, which is still no match.
    const PanopticTally t =
        tally_of(gt, pred, {{1, 3, 4, 6}, {2, 1, 1, 2}, {0, 1, 1, 1}, {a1, a3, a4, 1}},
                 {{9}, {row.pred_category}, {}, {}});
    // The ids are 1 and 2 in list order, so id - 1 is the index of the class.
    CHECK_EQ(t.classes[static_cast<size_t>(row.pred_category - 1)].fp, row.fp);
    CHECK_EQ(t.classes[0].fn, 0);  // crowds are never misses
  }
}

TEST(refused_inputs_name_the_file_image_and_segment) {
  struct Row {
    std::vector<uint32_t> gt;
    std::vector<uint32_t> pred;
    Side gt_side;
    Side pred_side;
    uint32_t width;
    std::string message;
  };
  // Each row breaks a single rule and is otherwise consistent, so its message cannot come from
  // another check. The area of 2.5 would pass if it were cut to a whole number before being
  // compared with 2 pixels.
  const Row table[] = {
      {{5, 5},
       {9, 7},
       {{5}, {1}, {0}, {2}},
       {{9}, {1}, {}, {}},
       0,
       "dt 'a.png' (image 7): the PNG has segment 7, which the JSON does not list"},
      {{5, 8},
       {9, 9},
       {{5}, {1}, {0}, {1}},
       {{9}, {1}, {}, {}},
       0,
       "gt 'a.png' (image 7): the PNG has segment 8, which the JSON does not list"},
      {{5, 5},
       {9, 9},
       {{5}, {1}, {0}, {2}},
       {{9, 4}, {1, 1}, {}, {}},
       0,
       "dt 'a.png' (image 7): segment 4 is listed in the JSON but absent from the PNG"},
      {{5, 5},
       {9, 9},
       {{5, 6}, {1, 1}, {0, 0}, {2, 1}},
       {{9}, {1}, {}, {}},
       0,
       "gt 'a.png' (image 7): segment 6 is listed in the JSON but absent from the PNG"},
      {{5, 5},
       {9, 9},
       {{5}, {1}, {0}, {2}},
       {{9}, {3}, {}, {}},
       0,
       "dt 'a.png' (image 7): segment 9 has category_id 3, which is not among the categories"},
      {{5, 5},
       {9, 9},
       {{5}, {-1}, {0}, {2}},
       {{9}, {1}, {}, {}},
       0,
       "gt 'a.png' (image 7): segment 5 has category_id -1, which is not among the categories"},
      {{5, 5},
       {9, 9},
       {{5}, {1}, {0}, {50}},
       {{9}, {1}, {}, {}},
       0,
       "gt 'a.png' (image 7): segment 5 has area 50 in the JSON but 2 pixels in the PNG"},
      {{5, 5},
       {9, 9},
       {{5}, {1}, {0}, {2.5}},
       {{9}, {1}, {}, {}},
       0,
       "gt 'a.png' (image 7): segment 5 has area 2.5 in the JSON but 2 pixels in the PNG"},
      {{5, 5},
       {9, 9},
       {{5, 5}, {1, 1}, {0, 0}, {2, 2}},
       {{9}, {1}, {}, {}},
       0,
       "gt 'a.png' (image 7): segment 5 is listed twice"},
      {{5, 5},
       {9, 9},
       {{5}, {1}, {0}, {2}},
       {{0, 9}, {1, 1}, {}, {}},
       0,
       "dt 'a.png' (image 7): segment id 0 is VOID and cannot be listed as a segment"},
  };
  for (const Row& row : testing::rows(table))
    CHECK_EQ(error_of(row.gt, row.pred, row.gt_side, row.pred_side, row.width), row.message);

  // Both maps have 4 pixels and differ only in shape, so comparing the number of pixels alone
  // would let them through.
  const std::vector<uint32_t> gt = {5, 5, 5, 5}, pred = {9, 9, 9, 9};
  const PanopticCategories categories(kCategoryIds);
  PanopticTally tally;
  tally.classes.resize(2);
  const Side g{{5}, {1}, {0}, {4}}, p{{9}, {1}, {}, {}};
  try {
    // The names are given with the ground truth first, but the message begins with the prediction,
    // the one that does not fit.
    tally_panoptic_image({2, 2, gt.data()}, {4, 1, pred.data()}, g.view(), p.view(), categories,
                         {"gt 'a.png'", "dt 'b.png' (image 7)"}, tally);
    // Reached only when the call accepts the two shapes.
    CHECK(false);
  } catch (const UserError& error) {
    CHECK_EQ(error.message, std::string("dt 'b.png' (image 7) is 4x1 but gt 'a.png' is 2x2"));
  }
}

TEST(run_on_the_pool_adds_in_image_order_and_reports_the_first_failing_image) {
  // 200 images: image i has one gt segment of 4 pixels and a prediction covering
  // 3 + (i % 2) of them.
  const size_t n = 200;
  // One entry more than there are images: the segments of image i run from offsets[i] up to, but
  // not including, offsets[i + 1]. With one segment per image the offsets are simply 0 to 200.
  std::vector<int64_t> offsets(n + 1);
  std::vector<uint32_t> ids(n, 5), pred_ids(n, 9);
  std::vector<int64_t> categories(n, 1);
  std::vector<uint8_t> crowd(n, 0);
  std::vector<double> areas(n, 4);
  for (size_t i = 0; i <= n; ++i) offsets[i] = static_cast<int64_t>(i);
  PanopticImages images{n,
                        offsets,
                        ids,
                        categories,
                        crowd,
                        areas,
                        offsets,
                        pred_ids,
                        categories,
                        [](size_t i) {
                          // The image id in the label differs from the index, so a message that
                          // mixed them up would show: index 30 is image 130.
                          return "gt " + std::to_string(i) + " (image " + std::to_string(i + 100) +
                                 ")";
                        },
                        [](size_t i) { return "dt " + std::to_string(i); }};
  const PanopticCategories table(kCategoryIds);
  auto load = [&](size_t i) {
    PanopticPair pair;
    pair.gt_storage = {5, 5, 5, 5};
    // Even images are covered fully, IoU 1. Odd ones leave the last pixel VOID in the prediction,
    // which gives 3 / (4 + 3 - 3) = 0.75.
    pair.pred_storage = {9, 9, 9, i % 2 == 0 ? 9u : 0u};
    // The views point into the pair's own vectors. Moving a vector keeps its buffer, so they stay
    // valid when the pair is returned; a copy of the pair would still point at the old buffers.
    pair.gt = {4, 1, pair.gt_storage.data()};
    pair.pred = {4, 1, pair.pred_storage.data()};
    return pair;
  };
  const PanopticTally tally = tally_panoptic(images, table, load);
  CHECK_EQ(tally.classes[0].tp, 200);
  // The sum is 175, and 1.0, 0.75 and all partial sums are exact in binary, so comparing with ==
  // is sound.
  CHECK_EQ(tally.classes[0].iou, 100 * 1.0 + 100 * 0.75);

  // Merged into a copy, so that the original is still there to compare with.
  PanopticTally twice = tally;
  twice.merge(tally);
  CHECK_EQ(twice.classes[0].tp, 400);
  CHECK_EQ(twice.classes[0].iou, 2 * tally.classes[0].iou);

  // Images 150 and 30 fail: 30 is reported whatever ran first.
  areas[150] = 3;
  // images reads the areas through a view of the vector, so the change reaches the second run
  // without building images again. Image 30 has the lower index although its area is changed last.
  areas[30] = 2;
  try {
    tally_panoptic(images, table, load);
    CHECK(false);
  } catch (const UserError& error) {
    CHECK_EQ(
        error.message,
        std::string("gt 30 (image 130): segment 5 has area 2 in the JSON but 4 pixels in the PNG"));
  }
}

TEST_MAIN()
