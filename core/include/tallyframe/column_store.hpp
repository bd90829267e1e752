// A compact store made from columns that a caller already holds in memory (a
// framework's tensors), with no file behind it: the rows, boxes and ground-truth
// metadata are copied from the columns, and the snapshot is a document of one
// record per row ("[...]" or {"annotations":[...]}), so that every reader of the
// store's bytes finds as many records as rows. Without masks the records are
// empty ("{}"): such a store evaluates bbox only. With masks each record holds its
// row's compressed RLE ({"segmentation":{"counts":"..."}}), which the mask reader
// re-reads like a file's; the keypoint readers find nothing in either.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tallyframe/compact.hpp"

namespace tallyframe {

// One compressed COCO counts string per row, laid end to end.
struct RleColumnsIn {
  const char* bytes = nullptr;       // every row's counts string, in row order
  size_t byte_count = 0;             // the length of `bytes`
  const int64_t* lengths = nullptr;  // [count]: row i's string is the next lengths[i] bytes
  const int64_t* sizes = nullptr;    // [count x 2]: row i's height and width
};

struct BoxColumnsIn {
  size_t count = 0;
  const int64_t* image_ids = nullptr;     // [count]
  const int64_t* category_ids = nullptr;  // [count]
  const double* boxes = nullptr;          // [count x 4] row-major x, y, w, h; nullptr: from masks
  const double* scores = nullptr;         // [count]: a results store; nullptr: ground truth
  const double* areas = nullptr;          // ground truth, [count] or nullptr (none given)
  const uint8_t* has_area = nullptr;      // ground truth, [count]: 0 where areas[i] is not given
  const uint8_t* iscrowd = nullptr;       // ground truth, [count] or nullptr (none)
  const RleColumnsIn* masks = nullptr;    // nullptr: no masks
};

// The store of the columns. Ground-truth rows get the ids 1..count in order. A
// ground truth's area is areas[i] where given, else its mask's (with masks) or
// w * h. Results with masks take their area and, without boxes, their box from the
// mask, as the COCO loader completes mask results.
// Errors: UserError{kValue} for a results store given areas or crowd flags, boxes
// missing without masks, has_area without areas, lengths that are negative or do
// not add up to the bytes, sizes outside 0..2^32 - 1 or whose product does not fit
// 32 bits, a byte outside '0'..'o' and counts that cover more than h * w pixels.
CompactStore store_from_columns(const BoxColumnsIn& in);

}  // namespace tallyframe
