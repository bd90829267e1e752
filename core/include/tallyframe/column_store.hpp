// A compact store made from box columns that a caller already holds in memory
// (a framework's tensors), with no file behind it: the rows, boxes and
// ground-truth metadata are copied from the columns, and the snapshot is a
// document of empty records ("[{},...]" or {"annotations":[{},...]}), one per
// row, so that every reader of the store's bytes finds as many records as rows
// and no member in them. Such a store evaluates bbox; the mask, boundary and
// keypoint readers find no geometry in it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tallyframe/compact.hpp"

namespace tallyframe {

struct BoxColumnsIn {
  size_t count = 0;
  const int64_t* image_ids = nullptr;     // [count]
  const int64_t* category_ids = nullptr;  // [count]
  const double* boxes = nullptr;          // [count x 4] row-major x, y, w, h
  const double* scores = nullptr;         // [count]: a results store; nullptr: ground truth
  const double* areas = nullptr;          // ground truth, [count] or nullptr (w * h)
  const uint8_t* iscrowd = nullptr;       // ground truth, [count] or nullptr (none)
};

// The store of the columns. Ground-truth rows get the ids 1..count in order.
// Errors: UserError{kValue} for a results store given areas or crowd flags.
CompactStore store_from_columns(const BoxColumnsIn& in);

}  // namespace tallyframe
