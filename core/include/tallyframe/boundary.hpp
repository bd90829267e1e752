// Boundary masks: the pixels of a mask within a given distance of its outside.
#pragma once

#include "tallyframe/rle.hpp"

namespace tallyframe {

// How the erosion depth d = dilation_ratio * image diagonal becomes a pass count.
enum class BoundaryRounding : uint8_t {
  kHalfAway,  // 12.5 -> 13: the module's default
  kHalfEven,  // 12.5 -> 12, 7.5 -> 8: Python's round(), as the published Boundary IoU code
};

// The mask minus its erosion by a 3 x 3 square, repeated max(1, round(d)) times
// (NaN as 0). The image border counts as outside, so a mask touching it has a
// boundary along it. h = 0 or w = 0: a copy of the input. The result has the
// input's size.
Rle rle_boundary(const Rle& rle, double dilation_ratio,
                 BoundaryRounding rounding = BoundaryRounding::kHalfAway);

}  // namespace tallyframe
