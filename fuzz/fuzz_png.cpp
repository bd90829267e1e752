// Fuzz target: PNG files to panoptic id maps, and the panoptic counts over them.
//
// The input (at most 64 KiB) is a PNG file. Properties:
// - decode_png_ids fails only with UserError{kValue}, and on success fills
//   width * height ids below 2^24, also into a buffer left from a larger image;
// - a decoded map scored against itself, with every id it holds listed once
//   (category 1, its pixel count as area; VOID left out), gives a true positive of
//   IoU 1 per segment and neither false positives nor misses;
// - the file read row by row (PngRows) and counted as RGB bytes against itself
//   (tally_panoptic_rows) gives the same counts.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "tallyframe/error.hpp"
#include "tallyframe/panoptic.hpp"
#include "tallyframe/png_ids.hpp"

namespace {

constexpr size_t kMaxInput = 64 * 1024;
constexpr size_t kMaxPixels = size_t{1} << 22;  // what the target scores against itself

// The input itself, decoded row by row.
class Rows final : public tallyframe::RgbRows {
 public:
  Rows(const uint8_t* data, size_t size) : png_(data, size) {}
  uint32_t width() const override { return png_.size().width; }
  uint32_t height() const override { return png_.size().height; }
  void read_row(uint8_t* rgb) override { png_.read_row(rgb); }

 private:
  tallyframe::PngRows png_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::vector<uint32_t> ids(7, 0xdeadbeef);
  tallyframe::PngSize png;
  try {
    png = tallyframe::decode_png_ids(data, size, ids);
  } catch (const tallyframe::UserError& error) {
    FUZZ_CHECK(error.kind == tallyframe::ErrorKind::kValue, error.message);
    return 0;
  } catch (const std::bad_alloc&) {
    return 0;  // a header whose pixels may come from the data, but beyond memory
  } catch (...) {
    FUZZ_UNEXPECTED();
  }
  const size_t pixels = size_t{png.width} * png.height;
  FUZZ_CHECK(ids.size() == pixels,
             std::to_string(ids.size()) + " ids for " + std::to_string(pixels));
  FUZZ_CHECK(std::all_of(ids.begin(), ids.end(), [](uint32_t id) { return id < (1u << 24); }),
             "an id above 2^24");
  if (pixels > kMaxPixels) return 0;

  std::vector<uint32_t> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  std::vector<uint32_t> segment_ids;
  std::vector<double> areas;
  for (size_t i = 0; i < sorted.size();) {
    size_t j = i;
    while (j < sorted.size() && sorted[j] == sorted[i]) ++j;
    if (sorted[i] != 0) {
      segment_ids.push_back(sorted[i]);
      areas.push_back(static_cast<double>(j - i));
    }
    i = j;
  }
  const std::vector<int64_t> categories(segment_ids.size(), 1), table = {1};
  const std::vector<uint8_t> crowd(segment_ids.size(), 0);
  const tallyframe::PanopticCategories category_table(table);
  tallyframe::PanopticTally tally;
  tally.classes.resize(1);
  const tallyframe::IdMapView map{png.width, png.height, ids.data()};
  try {
    tallyframe::tally_panoptic_image(map, map, {segment_ids, categories, crowd, areas},
                                     {segment_ids, categories, {}, {}}, category_table,
                                     {"gt", "dt"}, tally);
  } catch (...) {
    FUZZ_UNEXPECTED();
  }
  const auto n = static_cast<int64_t>(segment_ids.size());
  const tallyframe::PanopticClassCounts& c = tally.classes[0];
  FUZZ_CHECK(c.tp == n && c.fp == 0 && c.fn == 0 && c.iou == static_cast<double>(n),
             "tp " + std::to_string(c.tp) + " fp " + std::to_string(c.fp) + " fn " +
                 std::to_string(c.fn) + " of " + std::to_string(n) + " segments");

  const std::vector<int64_t> offsets = {0, n};
  tallyframe::PanopticImages images;
  images.count = 1;
  images.gt_offsets = offsets;
  images.gt_ids = segment_ids;
  images.gt_categories = categories;
  images.gt_crowd = crowd;
  images.gt_areas = areas;
  images.pred_offsets = offsets;
  images.pred_ids = segment_ids;
  images.pred_categories = categories;
  images.gt_label = [](size_t) { return std::string("gt"); };
  images.pred_label = [](size_t) { return std::string("dt"); };
  tallyframe::PanopticTally rows;
  try {
    rows = tallyframe::tally_panoptic_rows(
        images, category_table, [&](size_t, bool) -> std::unique_ptr<tallyframe::RgbRows> {
          return std::make_unique<Rows>(data, size);
        });
  } catch (...) {
    FUZZ_UNEXPECTED();
  }
  const tallyframe::PanopticClassCounts& r = rows.classes[0];
  FUZZ_CHECK(r.tp == c.tp && r.fp == c.fp && r.fn == c.fn && r.iou == c.iou,
             "rows: tp " + std::to_string(r.tp) + " fp " + std::to_string(r.fp) + " fn " +
                 std::to_string(r.fn) + " against whole maps' " + std::to_string(c.tp));
  return 0;
}
