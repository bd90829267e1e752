// Grouping of annotation rows by category slot and image.
//
// A GroupIndex orders one side's rows by (category slot, image) and cuts them into
// image runs; evaluation never re-sorts rows, it only slices this index. A group is
// the ground truth and detections of one image in one slot, found by a merge join
// of the two sides' runs. The detection keep mask tells extraction which
// detections can never take part because they lie beyond the detection cap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tallyframe/score_order.hpp"

namespace tallyframe {

// Rows whose image or category is not evaluated carry this in the index column.
inline constexpr uint32_t NOT_EVALUATED = 0xFFFFFFFF;

// A maximal stretch of GroupIndex::order sharing category slot and image.
struct ImageRun {
  uint32_t image;  // image index shared by the run
  uint32_t start;  // position in order of the first row
  uint32_t len;    // number of rows, >= 1
};
static_assert(sizeof(ImageRun) == 12);

// For category slot k, runs[start, end) belong to slot k; (0, 0) for an empty slot.
struct CategoryRange {
  uint32_t start = 0;
  uint32_t end = 0;
};

struct GroupIndex {
  std::vector<uint32_t> order;                 // row numbers, sorted by slot, image (, category)
  std::vector<ImageRun> runs;                  // in order's sequence
  std::vector<CategoryRange> category_ranges;  // one per category slot

  // The rows of `run` as a slice of order.
  std::span<const uint32_t> rows(const ImageRun& run) const {
    return std::span<const uint32_t>(order).subspan(run.start, run.len);
  }
};

// The ground truth and detections of one image in one category slot; at least one
// run is present, and present runs have this image.
struct Group {
  uint32_t image = 0;
  std::optional<ImageRun> gt;
  std::optional<ImageRun> dt;
};

// Builds the index of one side. Rows with NOT_EVALUATED in either column are left
// out. Rows sort stably by (slot, image) and, when use_cats is false (one slot,
// whatever category_slots says), by category index as a third key. Throws InternalFault when the
// columns differ in length, when a category index is not below category_slots with use_cats, or
// when a row count does not fit in 32 bits.
GroupIndex build_group_index(std::span<const uint32_t> image_index,
                             std::span<const uint32_t> category_index, size_t category_slots,
                             bool use_cats);

// Appends to `out` (cleared first) the groups of category slot `slot`, in
// ascending image index. Throws InternalFault when slot is out of range for
// either index.
void slot_groups(const GroupIndex& gt, const GroupIndex& dt, size_t slot, std::vector<Group>& out);

// One byte per detection row: 1 keep, 0 when the row lies beyond `cap` in its
// (image, category slot) group under the ranking evaluation uses (the score
// order of score_order.hpp, ties by group order). Rows with NOT_EVALUATED indices stay
// 1. `scores` must have one entry per row (InternalFault otherwise).
std::vector<uint8_t> detection_keep_mask(std::span<const uint32_t> image_index,
                                         std::span<const uint32_t> category_index,
                                         std::span<const double> scores, size_t category_slots,
                                         bool use_cats, uint64_t cap);

}  // namespace tallyframe
