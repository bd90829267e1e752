// Panoptic JSON files to columns: the plain documents read and paired, what is
// left to the general road, the labels' quoting; and the row-by-row tally against
// whole maps, with its errors in whole maps' order.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "check.hpp"
#include "tallyframe/error.hpp"
#include "tallyframe/panoptic.hpp"
#include "tallyframe/panoptic_files.hpp"

using namespace tallyframe;

namespace {

// Each oddity here is checked below: category 3 is listed twice, the crowd flag of segment 10 is
// written as 1.0, the area of segment 11 is null, the second image id is a string with an escaped
// quote, and that image has no segments.
const std::string kGt =
    R"({"info": {"x": [1, {"y": null}]}, "categories": [{"id": 3, "isthing": 1}, {"id": 1},)"
    R"( {"id": 3, "name": "again"}], "annotations": [)"
    R"({"image_id": 7, "file_name": "a.png", "segments_info": [{"id": 10, "category_id": 3,)"
    R"( "iscrowd": 1.0, "area": 4}, {"id": 11, "category_id": 1, "area": null}]},)"
    R"( {"image_id": "b\"c", "file_name": "b.png", "segments_info": []}]})";
// The images stand in the opposite order to the ground truth and image 7 is listed twice, so
// pairing by position or by first match would give wrong columns. The last segment repeats its
// "id" key, first 6 and then 2.
const std::string kPred =
    R"({"annotations": [{"image_id": "b\"c", "file_name": "bp.png", "segments_info": []},)"
    R"( {"image_id": 7, "file_name": "old.png", "segments_info": []},)"
    R"( {"image_id": 7, "file_name": "ap.png", "segments_info": [{"id": 5, "category_id": 1},)"
    R"( {"id": 6, "id": 2, "category_id": 3}]}]})";

// Only the first match is replaced. The CHECK keeps a pattern that no longer occurs in the text
// from passing as a case that tests the unchanged document.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  CHECK(at != std::string::npos);
  return text.replace(at, from.size(), to);
}

}  // namespace

TEST(plain_documents_are_paired_in_ground_truth_order) {
  const std::optional<PanopticDocuments> read = read_panoptic_documents(kGt, kPred);
  CHECK(read.has_value());
  const PanopticDocuments& d = *read;
  CHECK_EQ(d.size(), size_t{2});
  CHECK_EQ(std::string(d.text_of(d.image_id[0])), std::string("7"));
  CHECK_EQ(std::string(d.text_of(d.image_id[1])), std::string("b\"c"));
  CHECK_EQ(std::string(d.text_of(d.pred_file[0])), std::string("ap.png"));  // the last listed
  CHECK_EQ(std::string(d.text_of(d.gt_file[1])), std::string("b.png"));
  // Segments of image i lie in [offsets[i], offsets[i + 1]), so there is one more offset than
  // images: image 0 owns entries 0 and 1, and the empty range 2 to 2 is the image without
  // segments.
  CHECK(d.gt_offsets == (std::vector<int64_t>{0, 2, 2}));
  CHECK(d.pred_offsets == (std::vector<int64_t>{0, 2, 2}));
  CHECK(d.gt_ids == (std::vector<uint32_t>{10, 11}));
  // The flag 1.0 is read as 1, and segment 11, which has no "iscrowd" key, gets 0.
  CHECK(d.gt_crowd == (std::vector<uint8_t>{1, 0}));
  CHECK_EQ(d.gt_areas[0], 4.0);
  // A null area becomes NaN, which never compares equal to itself, hence isnan.
  CHECK(std::isnan(d.gt_areas[1]));
  CHECK(d.pred_ids == (std::vector<uint32_t>{5, 2}));  // a key listed twice: the last
  // The repeated category 3 is kept once, at its first place.
  CHECK(d.category_ids == (std::vector<int64_t>{3, 1}));
  // The categories member is a pair of offsets into gt_document and not a copy of the text. The
  // slice is the raw array, so it still ends with the repeated entry that category_ids leaves out.
  const std::string categories(d.gt_document.begin() + d.categories.start,
                               d.categories.end - d.categories.start);
  CHECK(categories.starts_with("[{\"id\": 3") && categories.ends_with("\"again\"}]"));
}

TEST(documents_out_of_the_plain_form_are_left_to_the_general_road) {
  // Each case changes one thing in a pair of documents that is otherwise accepted, so a refusal
  // can only come from that change. For example, 4294967296 is 2^32, one more than the uint32_t
  // ids can hold. The NaN case shows that values nested in "info", which yields no column, still
  // count.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {replaced(kGt, "\"image_id\": 7", "\"image_id\": 7.0"), kPred},
      {replaced(kGt, "\"a.png\"", "\"\\u00e9.png\""), kPred},
      {replaced(kGt, "\"a.png\"", "\"a\\n.png\""), kPred},
      {replaced(kGt, "\"id\": 10", "\"id\": 4294967296"), kPred},
      {replaced(kGt, "\"area\": 4", "\"area\": \"4\""), kPred},
      {replaced(kGt, "\"category_id\": 3", "\"category_id\": 3.5"), kPred},
      {replaced(kGt, "\"image_id\": 7", "\"image_id\": 8"), kPred},  // no prediction
      {replaced(kGt, "\"categories\"", "\"kategories\""), kPred},
      {kGt, replaced(kPred, "\"file_name\": \"bp.png\", ", "")},
      {kGt + " x", kPred},
      {kGt, "[]"},
      {replaced(kGt, "{\"y\": null}", "{\"y\": NaN}"), kPred},
  };
  // A refusal is an empty optional and not an exception, for valid JSON in an unusual form as well
  // as for broken text.
  for (const auto& [gt, pred] : cases) CHECK(!read_panoptic_documents(gt, pred).has_value());
}

TEST(labels_quote_paths_as_python_repr_does) {
  // The slash is added only between a non-empty directory that lacks one and a relative name; an
  // absolute name replaces the directory.
  CHECK_EQ(join_posix_path("d/gt", "a.png"), std::string("d/gt/a.png"));
  CHECK_EQ(join_posix_path("d/gt/", "a.png"), std::string("d/gt/a.png"));
  CHECK_EQ(join_posix_path("", "a.png"), std::string("a.png"));
  CHECK_EQ(join_posix_path("d/gt", "/x/a.png"), std::string("/x/a.png"));
  // Single quotes are the default, and double quotes are used when the path holds a single quote
  // but no double one. With both kinds, single quotes return and the inner one is escaped; a
  // backslash is doubled.
  CHECK_EQ(panoptic_file_label("prediction", "d/a.png", "7"),
           std::string("prediction 'd/a.png' (image 7)"));
  CHECK_EQ(panoptic_file_label("prediction", "it's.png", "7"),
           std::string("prediction \"it's.png\" (image 7)"));
  CHECK_EQ(panoptic_file_label("prediction", "it's \"q\".png", "x"),
           std::string("prediction 'it\\'s \"q\".png' (image x)"));
  CHECK_EQ(panoptic_file_label("ground truth", "a\\b.png", "1"),
           std::string("ground truth 'a\\\\b.png' (image 1)"));
}

namespace {

// An id map served as RGB rows; `fail_at` makes that row's read fail.
class MapRows final : public RgbRows {
 public:
  // The default ~0u is a row number that none of these small maps reaches, so such a map never
  // fails.
  MapRows(std::vector<uint32_t> ids, uint32_t width, std::string name, uint32_t fail_at = ~0u)
      : ids_(std::move(ids)), width_(width), name_(std::move(name)), fail_at_(fail_at) {}
  uint32_t width() const override { return width_; }
  // The height is derived, so the width must not be zero and must divide the number of ids.
  uint32_t height() const override { return static_cast<uint32_t>(ids_.size() / width_); }
  // Rows come strictly in order, one per call, into a buffer of at least 3 * width bytes. Nothing
  // stops a call after the last row, so the caller must keep to height(). A failing row throws
  // before row_ moves on.
  void read_row(uint8_t* rgb) override {
    if (row_ == fail_at_) fail(ErrorKind::kValue, name_ + ": broken");
    for (uint32_t x = 0; x < width_; ++x) {
      const uint32_t id = ids_[size_t{row_} * width_ + x];
      // The lowest byte goes to red, so 65537 becomes (1, 0, 1). Bits above the 24th are dropped,
      // which is why the ids used here stay within 0xFFFFFF.
      rgb[3 * x] = static_cast<uint8_t>(id);
      rgb[3 * x + 1] = static_cast<uint8_t>(id >> 8);
      rgb[3 * x + 2] = static_cast<uint8_t>(id >> 16);
    }
    ++row_;
  }

 private:
  std::vector<uint32_t> ids_;
  uint32_t width_;
  std::string name_;
  uint32_t fail_at_;
  uint32_t row_ = 0;
};

// One image with its two maps in row order. Entry k of gt_ids, gt_categories, crowd and areas
// describes the same segment, so these columns must grow and shrink together.
struct Pair {
  std::vector<uint32_t> gt, pred;
  uint32_t width;
  std::vector<uint32_t> gt_ids, pred_ids;
  std::vector<int64_t> gt_categories, pred_categories;
  std::vector<uint8_t> crowd;
  std::vector<double> areas;
  std::vector<int64_t> gt_offsets, pred_offsets;

  PanopticImages images() const {
    PanopticImages out;
    out.count = 1;
    out.gt_offsets = gt_offsets;
    out.gt_ids = gt_ids;
    out.gt_categories = gt_categories;
    out.gt_crowd = crowd;
    out.gt_areas = areas;
    out.pred_offsets = pred_offsets;
    out.pred_ids = pred_ids;
    out.pred_categories = pred_categories;
    // There is one image, so the index is ignored. These labels match the names given to MapRows,
    // so segment errors and read errors start alike.
    out.gt_label = [](size_t) { return std::string("gt"); };
    out.pred_label = [](size_t) { return std::string("dt"); };
    return out;
  }
};

// Ids that differ in one colour byte, in runs that cross row ends.
Pair striped(uint32_t width, uint32_t height) {
  // 1, 257 and 65537 share their lowest byte, so comparing red alone would merge them. 0 is
  // painted but never listed as a segment.
  const uint32_t alphabet[] = {0, 1, 257, 65537, 0xFFFFFF, 2};
  Pair p;
  p.width = width;
  uint32_t state = 12345;
  for (uint32_t i = 0; i < width * height; ++i) {
    // A fixed start value and unsigned wrap-around give the same maps on every run.
    state = state * 1103515245u + 12345u;
    // Runs are 7 pixels long: at width 16 the third run covers pixels 14 to 20 and so continues
    // into the second row.
    p.gt.push_back(alphabet[(i / 7) % 6]);
    p.pred.push_back((state >> 16) % 5 == 0 ? alphabet[(state >> 8) % 6] : p.gt.back());
  }
  for (const uint32_t id : alphabet) {
    if (id == 0) continue;
    p.gt_ids.push_back(id);
    p.gt_categories.push_back(1 + id % 2);
    p.crowd.push_back(id == 257 ? 1 : 0);
    p.areas.push_back(std::nan(""));
    p.pred_ids.push_back(id);
    p.pred_categories.push_back(1 + id % 2);
  }
  // Only the ids a map holds may be listed.
  auto keep_present = [](const std::vector<uint32_t>& map, std::vector<uint32_t>& ids,
                         std::vector<int64_t>& categories, std::vector<uint8_t>* crowd,
                         std::vector<double>* areas) {
    // Going from the back keeps the indices still to be visited valid after an erase, and the test
    // before the decrement also handles an empty list.
    for (size_t k = ids.size(); k-- > 0;) {
      if (std::find(map.begin(), map.end(), ids[k]) != map.end()) continue;
      ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(k));
      categories.erase(categories.begin() + static_cast<std::ptrdiff_t>(k));
      if (crowd) crowd->erase(crowd->begin() + static_cast<std::ptrdiff_t>(k));
      if (areas) areas->erase(areas->begin() + static_cast<std::ptrdiff_t>(k));
    }
  };
  keep_present(p.gt, p.gt_ids, p.gt_categories, &p.crowd, &p.areas);
  keep_present(p.pred, p.pred_ids, p.pred_categories, nullptr, nullptr);
  // The offsets must be taken after the filtering. At width 1 and height 7 the ground truth is all
  // 0, so no id is left and the offsets are {0, 0}.
  p.gt_offsets = {0, static_cast<int64_t>(p.gt_ids.size())};
  p.pred_offsets = {0, static_cast<int64_t>(p.pred_ids.size())};
  return p;
}

const std::vector<int64_t> kTable = {1, 2};

// Gives the message of the UserError, or an empty string if the tally succeeds. The fail arguments
// are row numbers, with ~0u for none, while pred_missing makes the opening itself fail.
std::string rows_error(const Pair& p, uint32_t gt_fail, uint32_t pred_fail, bool pred_missing) {
  const PanopticCategories categories(kTable);
  const PanopticImages images = p.images();
  try {
    tally_panoptic_rows(images, categories, [&](size_t, bool gt) -> std::unique_ptr<RgbRows> {
      if (gt) return std::make_unique<MapRows>(p.gt, p.width, "gt", gt_fail);
      if (pred_missing) fail(ErrorKind::kOs, "no such file");
      return std::make_unique<MapRows>(p.pred, p.width, "dt", pred_fail);
    });
  } catch (const UserError& error) {
    return error.message;
  }
  return "";
}

}  // namespace

TEST(rows_count_as_whole_maps_do_at_every_width) {
  const PanopticCategories categories(kTable);
  for (const uint32_t width : {1u, 2u, 15u, 16u, 17u, 31u, 48u, 100u}) {
    const Pair p = striped(width, 7);
    const PanopticImages images = p.images();
    const PanopticTally whole = tally_panoptic(images, categories, [&](size_t) {
      PanopticPair pair;
      // The pair only points into the vectors of p, which therefore have to outlive the tally.
      pair.gt = {p.width, static_cast<uint32_t>(p.gt.size() / p.width), p.gt.data()};
      pair.pred = {p.width, static_cast<uint32_t>(p.pred.size() / p.width), p.pred.data()};
      return pair;
    });
    const PanopticTally rows =
        tally_panoptic_rows(images, categories, [&](size_t, bool gt) -> std::unique_ptr<RgbRows> {
          return std::make_unique<MapRows>(gt ? p.gt : p.pred, p.width, gt ? "gt" : "dt");
        });
    for (size_t c = 0; c < 2; ++c) {
      CHECK_EQ(rows.classes[c].tp, whole.classes[c].tp);
      CHECK_EQ(rows.classes[c].fp, whole.classes[c].fp);
      CHECK_EQ(rows.classes[c].fn, whole.classes[c].fn);
      // The comparison has no tolerance: both ways must reach the very same double.
      CHECK_EQ(rows.classes[c].iou, whole.classes[c].iou);
    }
  }
}

TEST(row_errors_come_in_whole_maps_order) {
  Pair p = striped(20, 6);
  // The ground truth's decoding first, whatever the prediction does.
  CHECK_EQ(rows_error(p, 4, 1, false), std::string("gt: broken"));
  // The prediction cannot even be opened here, yet the ground truth's broken row 4 is what gets
  // reported.
  CHECK_EQ(rows_error(p, 4, ~0u, true), std::string("gt: broken"));
  CHECK_EQ(rows_error(p, ~0u, ~0u, true), std::string("no such file"));
  CHECK_EQ(rows_error(p, ~0u, 2, false), std::string("dt: broken"));
  // Decoding before the segment lists.
  p.gt_categories[0] = 9;
  // Row 5 is the last of the six, so even the latest read error comes before the bad category,
  // although the lists are known before any pixel is read.
  CHECK_EQ(rows_error(p, ~0u, 5, false), std::string("dt: broken"));
  CHECK_EQ(rows_error(p, ~0u, ~0u, false),
           std::string("gt: segment 1 has category_id 9, which is not among the categories"));
}

TEST_MAIN()
