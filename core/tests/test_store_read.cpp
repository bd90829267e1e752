// Reading CompactBbox stores into an EvaluatorState: which rows are evaluated,
// their columns and geometry for boxes, masks and keypoints, and the user errors.
#include <memory>
#include <string>
#include <vector>

#include "check.hpp"
#include "tallyframe/compact.hpp"
#include "tallyframe/error.hpp"
#include "tallyframe/store_read.hpp"

using namespace tallyframe;

namespace {

// A ground-truth file: an object whose "annotations" member holds the records
// (the other members are skipped here, as the binding keeps them as Python values).
CompactStore ground_truth_store(const std::string& text) {
  // The reader works from the snapshot's begin and size, so the snapshot is moved into the store
  // only after the last read.
  FileBuffer snapshot = file_buffer_of(text);
  JsonReader reader(snapshot.begin(), snapshot.size);
  RecordColumns columns;
  std::string scratch;
  reader.enter_object();
  bool first = true;
  while (reader.object_next_key(first)) {
    // The comparison is settled before the reader moves on, so nothing later depends on the key's
    // text or on scratch.
    const bool annotations = reader.read_string(scratch).text == "annotations";
    reader.object_colon();
    if (annotations)
      read_record_array(reader, false, columns);
    else
      reader.skip_value();
  }
  reader.object_end();
  reader.expect_end();
  return make_compact_store(std::move(snapshot), std::move(columns), false);
}

// Results are a bare array of records, without the enclosing object that the ground truth has.
CompactStore results_store(const std::string& text) {
  return load_compact_results(file_buffer_of(text));
}

// Image 1 (30 x 40) and categories 3 and 4 are evaluated; image 2 is not.
Lookups lookups() {
  Lookups out;
  out.image = position_lookup({1});
  // A category's index in the state is its position here: 3 becomes 0 and 4 becomes 1.
  out.category = position_lookup({3, 4});
  out.size[1] = ImageSize{30, 40};
  // Image 2 has a size although it is not evaluated, so its rows are left out quietly. A detection
  // on an image with no size, such as image 9 in user_errors, is an error.
  out.size[2] = ImageSize{30, 40};
  return out;
}

std::unique_ptr<EvaluatorState> empty_state(IouType iou_type, std::vector<double> kpt_sigmas = {}) {
  auto state = std::make_unique<EvaluatorState>();
  EvalParams& p = state->params;
  // Keep these ids and their order in step with lookups(), which numbers the same images and
  // categories by position.
  p.img_ids = {1};
  p.cat_ids = {3, 4};
  p.iou_thrs = {0.5};
  p.rec_thrs = {0.0, 1.0};
  p.max_dets = {100};
  p.area_rng = {{0, 1e10}};
  // One sigma is needed per keypoint; user_errors has a case where the two counts differ.
  p.kpt_sigmas = std::move(kpt_sigmas);
  p.iou_type = iou_type;
  // Both sides start with no rows but already with the kind of geometry that the IoU type calls
  // for.
  reserve_columns(state->gt, 0, geometry_of(iou_type));
  reserve_columns(state->dt, 0, geometry_of(iou_type));
  return state;
}

// Both sides from stores, as the Evaluator's constructor assembles them.
void assemble(EvaluatorState& state, const CompactStore& gt, const CompactStore& dt) {
  ExtractionTimings timings;
  // The stores are passed by address and detections may share a store's box column, so the tests
  // declare the stores before the state and keep them alive as long as it.
  assemble_state(state, StoreSide{&gt, nullptr}, StoreSide{&dt, nullptr}, lookups(), {}, timings);
}

// Row 5 leaves out its area, row 7 lies on the image that is not evaluated, and row 6 states an
// area of 50 where its box would give 100, so a test can tell which of the two was used.
const char* const kBoxGroundTruth =
    "{\"images\": [{\"id\": 1}], \"annotations\": [\n"
    " {\"id\": 5, \"image_id\": 1, \"category_id\": 3, \"bbox\": [0, 0, 10, 20]},\n"
    " {\"id\": 7, \"image_id\": 2, \"category_id\": 3, \"bbox\": [0, 0, 1, 1]},\n"
    " {\"id\": 6, \"image_id\": 1, \"category_id\": 4, \"bbox\": [5, 5, 10, 10], \"area\": 50,"
    "  \"iscrowd\": 1}]}";

}  // namespace

TEST(bbox_rows_columns_and_shared_boxes) {
  const CompactStore gt = ground_truth_store(kBoxGroundTruth);
  const CompactStore dt = results_store(
      "[{\"image_id\": 1, \"category_id\": 3, \"bbox\": [0, 0, 10, 20], \"score\": 0.9},"
      " {\"image_id\": 1, \"category_id\": 4, \"bbox\": [1, 1, 2, 2], \"score\": 0.5}]");
  auto state = empty_state(IouType::kBbox);
  assemble(*state, gt, dt);

  // The row on image 2 is not evaluated; the others keep their store order.
  CHECK_EQ(state->gt.ids, (std::vector<int64_t>{5, 6}));
  // Indexes are positions in the lookups, not ids: image 1 is 0, and categories 3 and 4 are 0 and
  // 1.
  CHECK_EQ(state->gt.image_index, (std::vector<uint32_t>{0, 0}));
  CHECK_EQ(state->gt.category_index, (std::vector<uint32_t>{0, 1}));
  // Row 5 falls back to its box, 10 * 20 = 200, while row 6 keeps the area written in the file.
  CHECK_EQ(state->gt.areas, (std::vector<double>{200, 50}));
  CHECK_EQ(state->gt.iscrowd, (std::vector<uint8_t>{0, 1}));
  // For boxes a crowd row is also an ignored row.
  CHECK_EQ(state->gt.ignore, (std::vector<uint8_t>{0, 1}));
  // With row 7 left out, the ground truth has a Boxes of its own rather than the store's whole
  // column, and its second entry must be row 6's box.
  const auto& gt_boxes = std::get<Boxes>(state->gt.geometry).boxes;
  CHECK_EQ(gt_boxes.size(), size_t{2});
  CHECK(gt_boxes[1] == (Bbox{5, 5, 10, 10}));

  // Every detection is evaluated: they share the store's box column. Results are
  // numbered from 1 in file order.
  CHECK_EQ(state->dt.ids, (std::vector<int64_t>{1, 2}));
  CHECK_EQ(state->dt.scores, (std::vector<double>{0.9, 0.5}));
  // Detection areas come from the boxes: 10 * 20 and 2 * 2.
  CHECK_EQ(state->dt.areas, (std::vector<double>{200, 4}));
  CHECK(std::get<SharedBoxes>(state->dt.geometry).boxes == dt.bboxes);
  CHECK_EQ(state->category_slots, uint64_t{2});
}

// Row 6's run lengths add up to 0 + 2 + 28 + 2 + 1168 = 1200 = 30 * 40, so they fill the image
// exactly. Taken down columns of 30, they mark a 2 x 2 square, which agrees with its stated area
// of 4.
TEST(masks_rasterised_where_compared_or_for_their_area) {
  // Row 5 has no area: it takes its mask's, so it is rasterised although no
  // detection is in its group; row 6 (category 4, no detection) is not.
  const CompactStore gt = ground_truth_store(
      "{\"annotations\": [\n"
      " {\"id\": 5, \"image_id\": 1, \"category_id\": 3, \"bbox\": [0, 0, 10, 10],"
      "  \"segmentation\": [[0, 0, 10, 0, 10, 10, 0, 10]]},\n"
      " {\"id\": 6, \"image_id\": 1, \"category_id\": 4, \"bbox\": [0, 0, 2, 2], \"area\": 4,"
      "  \"segmentation\": {\"size\": [30, 40], \"counts\": [0, 2, 28, 2, 1168]}}]}");
  // The only detection is in image 1 and category 3, the group of row 5, so row 6 has nothing to
  // be compared with.
  const CompactStore dt = results_store(
      "[{\"image_id\": 1, \"category_id\": 3, \"bbox\": [0, 0, 2, 2], \"score\": 0.5,"
      "  \"segmentation\": [[0, 0, 2, 0, 2, 2, 0, 2]]}]");
  auto state = empty_state(IouType::kSegm);
  assemble(*state, gt, dt);

  const auto& gt_masks = std::get<Masks>(state->gt.geometry).masks;
  CHECK_EQ(gt_masks.size(), size_t{2});
  // A polygon carries no size of its own; the height and width come from the image's entry in
  // lookups().
  CHECK_EQ(gt_masks[0].h, uint32_t{30});
  CHECK_EQ(gt_masks[0].w, uint32_t{40});
  // Checked first because an empty mask with an area of 0 would also satisfy the equality below.
  CHECK(rle_area(gt_masks[0]) > 0);
  CHECK_EQ(state->gt.areas[0], double(rle_area(gt_masks[0])));
  // The entry still exists, so masks stay aligned with the rows; a height of 0 marks it as not
  // rasterised.
  CHECK_EQ(gt_masks[1].h, uint32_t{0});  // never compared: left empty
  CHECK_EQ(state->gt.areas[1], 4.0);
  CHECK_EQ(state->gt.mask_digests.size(), size_t{2});  // both recorded for the partials
  const auto& dt_masks = std::get<Masks>(state->dt.geometry).masks;
  CHECK_EQ(dt_masks.size(), size_t{1});
  CHECK_EQ(dt_masks[0].h, uint32_t{30});
}

TEST(keypoints_in_the_engine_layout) {
  const CompactStore gt = ground_truth_store(
      "{\"annotations\": [\n"
      " {\"id\": 5, \"image_id\": 1, \"category_id\": 3, \"bbox\": [0, 0, 10, 10],"
      "  \"keypoints\": [1, 2, 2, 3, 4, 0], \"num_keypoints\": 1},\n"
      " {\"id\": 6, \"image_id\": 1, \"category_id\": 3, \"bbox\": [0, 0, 10, 10]}]}");
  const CompactStore dt = results_store(
      "[{\"image_id\": 1, \"category_id\": 3, \"bbox\": [0, 0, 1, 1], \"score\": 0.5,"
      "  \"keypoints\": [1.5, 2.5, 1, 3e0, -4, 1]}]");
  // Two sigmas, because the records below have two points each.
  auto state = empty_state(IouType::kKeypoints, {0.1, 0.2});
  assemble(*state, gt, dt);

  CHECK_EQ(state->gt.num_keypoints, uint64_t{2});
  // Each x, y, visibility triplet is split: x and y go to coords, two numbers per point, and the
  // third goes to visibility.
  CHECK_EQ(std::get<Keypoints>(state->gt.geometry).coords,
           (std::vector<double>{1, 2, 3, 4, 0, 0, 0, 0}));  // row 6 padded with zeros
  // Visibility is reduced to a label of 0 or 1, so the 2 in the file becomes 1.
  CHECK_EQ(std::get<Keypoints>(state->gt.geometry).visibility, (std::vector<uint8_t>{1, 0, 0, 0}));
  CHECK_EQ(state->gt.ignore, (std::vector<uint8_t>{0, 1}));  // row 6: no num_keypoints
  CHECK_EQ(state->dt.num_keypoints, uint64_t{2});
  // The third number of each triplet is left out of the coordinates, and 3e0 reads as plain 3.
  CHECK_EQ(std::get<Keypoints>(state->dt.geometry).coords, (std::vector<double>{1.5, 2.5, 3, -4}));
}

// The ground truth's keypoints read on the pool (plain rows) and by the reader
// rules (a row the fast number path declines) give one layout: every visibility
// spelling labelled as the reader converts it, rows without keypoints padded.
TEST(ground_truth_keypoints_on_either_road) {
  struct Case {
    // Begins with a comma when not empty, because it is pasted straight after the bbox's closing
    // bracket.
    const char* second_row;  // members after the bbox of a second annotation
    std::vector<double> coords;
    std::vector<uint8_t> visibility;
    std::vector<uint8_t> ignore;
  };
  // The nine points of the first annotation, which is the same in every case; the cases vary only
  // the second one.
  const std::vector<double> first = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
  // The first annotation's visibilities in order are 2, 0, -1, 0.5, true, false, 1e0, 0.0 and
  // -0.0. A value above zero, or true, gives 1 and the rest give 0, so -1 counts as unlabelled.
  const std::vector<uint8_t> labels = {1, 0, 0, 1, 1, 0, 1, 0, 0};
  auto with = [&](std::vector<double> tail) {
    std::vector<double> out = first;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  const std::vector<double> zeros(18, 0.0);
  const std::vector<uint8_t> unlabelled(9, 0);
  // Takes a by value, so labels itself stays unchanged from one case to the next.
  auto join = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The ignore flag follows num_keypoints, not the array: a missing or zero count ignores the row,
  // while true or 3 keeps it even though the row has no points to read.
  const Case cases[] = {
      // Plain rows: the pool's road.
      {"", with(zeros), join(labels, unlabelled), {0, 1}},
      {", \"num_keypoints\": 0, \"keypoints\": [1, 1, 2, 1, 1, 0, 1, 1, 0, 1, 1, 0, 1, 1, 0, 1, 1, "
       "0, 1, 1, 0, 1, 1, 0, 1, 1, 0]",
       with(std::vector<double>(18, 1.0)),
       join(labels, {1, 0, 0, 0, 0, 0, 0, 0, 0}),
       {0, 1}},
      // A boolean count, a null array: the reader rules' road, the same layout.
      {", \"num_keypoints\": true", with(zeros), join(labels, unlabelled), {0, 0}},
      {", \"num_keypoints\": 3, \"keypoints\": null",
       with(zeros),
       join(labels, unlabelled),
       {0, 0}},
  };
  for (const auto& c : testing::rows(cases)) {
    const std::string text =
        std::string(
            "{\"annotations\": [\n"
            " {\"id\": 5, \"image_id\": 1, \"category_id\": 3, \"bbox\": [0, 0, 10, 10],"
            "  \"num_keypoints\": 4, \"keypoints\": [1, 2, 2, 3, 4, 0, 5, 6, -1, 7, 8, "
            "0.5, 9, 10, true, 11, 12, false, 13, 14, 1e0, 15, 16, 0.0, 17, 18, -0.0]},\n"
            " {\"id\": 6, \"image_id\": 1, \"category_id\": 3, \"bbox\": [0, 0, 10, 10]") +
        c.second_row + "}]}";
    const CompactStore gt = ground_truth_store(text);
    // No detections at all: the ground truth's keypoints must be laid out in full even with
    // nothing to compare them with.
    const CompactStore dt = results_store("[]");
    auto state = empty_state(IouType::kKeypoints, std::vector<double>(9, 0.1));
    assemble(*state, gt, dt);
    // The points per row come from the first annotation, since the second may have no keypoints;
    // its padding is then 9 * 2 = 18 zeros.
    CHECK_EQ(state->gt.num_keypoints, uint64_t{9});
    CHECK_EQ(std::get<Keypoints>(state->gt.geometry).coords, c.coords);
    CHECK_EQ(std::get<Keypoints>(state->gt.geometry).visibility, c.visibility);
    CHECK_EQ(state->gt.ignore, c.ignore);
  }
}

// A ground-truth row the pool's road declines is read by the reader rules in row
// order: the first faulty row's error is reported, whatever the later rows hold.
TEST(ground_truth_keypoint_faults_in_row_order) {
  struct Case {
    const char* rows;
    const char* message;
  };
  // The first row with keypoints sets the expected count. In the first case the second row's array
  // opens at column 206, and column 215 is just before its fourth value, where it outgrows the
  // single point of row one. In the second case both rows are faulty and the earlier one, whose
  // 1.5 ends at column 126, must be reported.
  const Case cases[] = {
      {"{\"keypoints\": [1, 2, 2], \"num_keypoints\": 1},"
       " {\"keypoints\": [1, 2, 2, 3, 4, 2], \"num_keypoints\": 1}",
       "inconsistent keypoint counts at line 1 column 215"},
      {"{\"keypoints\": [1, 2, 2], \"num_keypoints\": 1.5},"
       " {\"keypoints\": [1, 2, 2, 3, 4, 2], \"num_keypoints\": 1}",
       "data did not match any variant of untagged enum Crowd at line 1 column 126"},
      {"{\"keypoints\": [1, 2, 2], \"num_keypoints\": 1},"
       " {\"keypoints\": [1, 2], \"num_keypoints\": 1}",
       "incomplete keypoint triplet at line 1 column 211"},
  };
  for (const auto& c : testing::rows(cases)) {
    std::string rows = c.rows;
    // Every row on image 1, category 3, with an id and a box.
    int id = 0;
    // Each insertion splits the text that was searched for, so no row is found twice. The inserted
    // members are 64 characters long and count towards the columns in the expected messages, so
    // changing them shifts those numbers.
    for (size_t at = 0; (at = rows.find("{\"keypoints\"", at)) != std::string::npos; at += 2)
      rows.insert(at + 1, "\"id\": " + std::to_string(++id) +
                              ", \"image_id\": 1, \"category_id\": 3, \"bbox\": [0, 0, 1, 1], ");
    // Stays in place if nothing is thrown, so a missing error fails the comparison with a readable
    // text.
    std::string message = "<no error>";
    try {
      const CompactStore gt = ground_truth_store("{\"annotations\": [" + rows + "]}");
      const CompactStore dt = results_store("[]");
      auto state = empty_state(IouType::kKeypoints, {0.1});
      assemble(*state, gt, dt);
    } catch (const UserError& error) {
      message = error.message;
    }
    CHECK_EQ(message, std::string(c.message));
  }
}

TEST(user_errors) {
  struct ErrorCase {
    IouType iou_type;
    const char* gt;
    const char* dt;
    std::vector<double> sigmas;
    ErrorKind kind;
    const char* message;
  };
  // The image error counts detections, not distinct images: two rows on image 9 give 2. "result 1"
  // counts from 0 and so means the second record, although detection ids start at 1. Columns point
  // into the record text: 94 is the bracket closing the four-number keypoints array, and 99 is the
  // 7 given as a segmentation.
  const ErrorCase cases[] = {
      {IouType::kBbox,
       kBoxGroundTruth,
       "[{\"image_id\": 9, \"category_id\": 3, \"bbox\": [0, 0, 1, 1], \"score\": 1},"
       " {\"image_id\": 9, \"category_id\": 3, \"bbox\": [0, 0, 1, 1], \"score\": 1}]",
       {},
       ErrorKind::kValue,
       "2 detections refer to images that are not in the ground truth (img_sizes), image_id 9"},
      {IouType::kBbox,
       kBoxGroundTruth,
       "[{\"image_id\": 1, \"category_id\": 3, \"bbox\": [0, 0, 1, 1], \"score\": 1},"
       " {\"image_id\": 1, \"category_id\": 3, \"bbox\": [0, 0, 1, 1]}]",
       {},
       ErrorKind::kKey,
       "result 1 has no \"score\""},
      {IouType::kKeypoints,
       "{\"annotations\": [{\"id\": 1, \"image_id\": 1, \"category_id\": 3, \"bbox\": [0, 0, 1, "
       "1], \"keypoints\": [1, 2, 2, 3, 4, 2]}]}",
       "[{\"image_id\": 1, \"category_id\": 3, \"bbox\": [0, 0, 1, 1], \"score\": 1, "
       "\"keypoints\": [1, 2, 2]}]",
       {0.1},
       ErrorKind::kValue,
       "keypoints must contain the same number of x/y/visibility triplets"},
      {IouType::kKeypoints,
       "{\"annotations\": []}",
       "[{\"image_id\": 1, \"category_id\": 3, \"bbox\": [0, 0, 1, 1], \"score\": 1, "
       "\"keypoints\": [1, 2, 2, 3, 4, 2]}]",
       {0.1, 0.1, 0.1},
       ErrorKind::kValue,
       "kpt_sigmas has 3 values but the keypoints have 2 points"},
      {IouType::kKeypoints,
       "{\"annotations\": []}",
       "[{\"image_id\": 1, \"category_id\": 3, \"bbox\": [0, 0, 1, 1], \"score\": 1, "
       "\"keypoints\": [1, 2, 2, 3]}]",
       {0.1},
       ErrorKind::kValue,
       "incomplete keypoint triplet at line 1 column 94"},
      {IouType::kSegm,
       "{\"annotations\": [{\"id\": 1, \"image_id\": 1, \"category_id\": 3, \"bbox\": [0, 0, 1, "
       "1], \"segmentation\": 7}]}",
       "[]",
       {},
       ErrorKind::kValue,
       "invalid type: integer `7`, expected polygon rings or an RLE object at line 1 column 99"},
  };
  for (const auto& c : testing::rows(cases)) {
    // Both stores are built outside the try, so these faulty records must load without an error
    // and be reported only when the state is assembled.
    const CompactStore gt = ground_truth_store(c.gt);
    const CompactStore dt = results_store(c.dt);
    auto state = empty_state(c.iou_type, c.sigmas);
    std::string message = "<no error>";
    // No case expects this kind, so a run that throws nothing fails the kind check as well as the
    // message check.
    ErrorKind kind = ErrorKind::kRuntime;
    try {
      assemble(*state, gt, dt);
    } catch (const UserError& error) {
      message = error.message;
      kind = error.kind;
    }
    CHECK_EQ(message, std::string(c.message));
    CHECK(kind == c.kind);
  }
}

TEST_MAIN()
