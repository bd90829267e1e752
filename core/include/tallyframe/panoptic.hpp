// Panoptic quality: the per-category counts of COCO panoptic evaluation.
//
// One image pair is two id maps of the same size (ground truth and prediction,
// 0 = VOID) and the segments each side's JSON lists (id, category, crowd flag, and
// for the ground truth its area). `tally_panoptic_image` counts the pixels of every
// (ground-truth segment, predicted segment) pair in one pass over the maps, then
// applies the reference's rules:
//   - a ground-truth and a predicted segment of one category match when
//     IoU > 0.5, where the union leaves out the predicted pixels on VOID; crowd
//     ground truths never match;
//   - an unmatched non-crowd ground truth is a false negative;
//   - an unmatched prediction is a false positive unless more than half of its
//     pixels lie on VOID or on the (last listed) crowd region of its category.
// The result is added into a `PanopticTally`: per category tp, fp, fn and the sum
// of the matched IoUs, a plain struct that merges across ranks by addition.
//
// Inputs the reference miscounts are refused with UserError{kValue} naming the
// side's file and image (its `label`) and the segment: an id listed twice or id 0,
// a category not in the table, a PNG id the JSON does not list, a listed segment
// absent from its PNG, a ground-truth area that differs from its pixel count, and
// maps of different sizes.
//
// `tally_panoptic` runs many pairs on the pool, each loaded by the caller's loader
// (a PNG decoder, or views of arrays) on the worker that counts it, so only as many
// pairs as there are threads are in memory at once. Errors: the first image's in
// image order is thrown, whatever the thread count; the loader's errors pass through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tallyframe {

// The counts of one category.
struct PanopticClassCounts {
  double iou = 0.0;  // the sum of the matched pairs' IoUs
  int64_t tp = 0;
  int64_t fp = 0;
  int64_t fn = 0;
};

// Per category, in the order of the category table given to the evaluation.
struct PanopticTally {
  std::vector<PanopticClassCounts> classes;

  // Adds `other` (of the same category table) into this one.
  void merge(const PanopticTally& other);
};

// A view of one id map, row-major, width * height ids.
struct IdMapView {
  uint32_t width = 0;
  uint32_t height = 0;
  const uint32_t* ids = nullptr;
};

// One side's segments of one image, as its JSON lists them (parallel spans).
// `crowd` and `areas` are empty for a prediction; a NaN area is one not given
// (the pixel count stands for it).
struct SegmentsView {
  std::span<const uint32_t> ids;
  std::span<const int64_t> categories;
  std::span<const uint8_t> crowd;
  std::span<const double> areas;
};

// The category table: ids in the order of the results.
class PanopticCategories {
 public:
  explicit PanopticCategories(std::span<const int64_t> ids);
  size_t size() const { return ids_.size(); }
  // The position of category `id`, or SIZE_MAX when the table lacks it.
  size_t find(int64_t id) const;

 private:
  std::vector<int64_t> ids_;
  std::vector<uint32_t> order_;  // positions sorted by id
};

// What an error calls each side (its file and image, say), an id map and a
// segment list ("PNG" and "JSON" for files).
struct PanopticImageNames {
  std::string_view gt_label;
  std::string_view pred_label;
  std::string_view map_word = "PNG";
  std::string_view list_word = "JSON";
};

// Counts one pair and adds its verdicts into `tally` (sized to the categories).
void tally_panoptic_image(const IdMapView& gt, const IdMapView& pred,
                          const SegmentsView& gt_segments, const SegmentsView& pred_segments,
                          const PanopticCategories& categories, const PanopticImageNames& names,
                          PanopticTally& tally);

// One loaded pair: the views, and whatever owns their ids (moved in by the loader).
struct PanopticPair {
  IdMapView gt;
  IdMapView pred;
  std::vector<uint32_t> gt_storage;
  std::vector<uint32_t> pred_storage;
};

// The inputs of a run of many pairs; image i's segments are [offsets[i], offsets[i + 1])
// of each side's columns.
struct PanopticImages {
  size_t count = 0;
  std::span<const int64_t> gt_offsets;
  std::span<const uint32_t> gt_ids;
  std::span<const int64_t> gt_categories;
  std::span<const uint8_t> gt_crowd;
  std::span<const double> gt_areas;
  std::span<const int64_t> pred_offsets;
  std::span<const uint32_t> pred_ids;
  std::span<const int64_t> pred_categories;
  std::function<std::string(size_t)> gt_label;    // what errors call image i's ground truth
  std::function<std::string(size_t)> pred_label;  // and its prediction
  bool arrays = false;  // the maps come from arrays: errors say "id map" and "segment list"
};

// Every pair on the pool; `load(i)` produces pair i (on a worker thread).
PanopticTally tally_panoptic(const PanopticImages& images, const PanopticCategories& categories,
                             const std::function<PanopticPair(size_t)>& load);

// One side of a pair as rows of 8-bit RGB pixels (id R + 256 G + 256^2 B), each
// decoded when it is read. Errors are the source's (its file and image named).
class RgbRows {
 public:
  virtual ~RgbRows() = default;
  virtual uint32_t width() const = 0;
  virtual uint32_t height() const = 0;
  // The next row, 3 * width bytes; called at most height times.
  virtual void read_row(uint8_t* rgb) = 0;
};

// Every pair on the pool, each side opened by `open(i, is_gt)` and counted row by
// row as it is decoded, on the worker that opened it: a thread holds two rows, not
// two id maps. The errors and their order are tally_panoptic's with loaders that
// decode the ground truth and then the prediction.
PanopticTally tally_panoptic_rows(
    const PanopticImages& images, const PanopticCategories& categories,
    const std::function<std::unique_ptr<RgbRows>(size_t, bool)>& open);

}  // namespace tallyframe
