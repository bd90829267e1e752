// Boundary masks: the pixels of a mask within a given distance of its outside.
#pragma once

#include "tallyframe/rle.hpp"

namespace tallyframe {

// The mask minus its erosion by a 3 x 3 square, repeated
// max(1, round(dilation_ratio * image diagonal)) times (halves away from zero, NaN
// as 0). The image border counts as outside, so a mask touching it has a boundary
// along it. h = 0 or w = 0: a copy of the input. The result has the input's size.
Rle rle_boundary(const Rle& rle, double dilation_ratio);

}  // namespace tallyframe
