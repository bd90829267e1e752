// Bbox: an axis-aligned box [x, y, width, height] in f64 pixels.
//
// Kept in its own header so that code which only needs the box type (the engine's
// box columns, the loaders) does not pull in the mask kernels.
#pragma once

namespace tallyframe {

struct Bbox {
  double x, y, w, h;

  friend bool operator==(const Bbox&, const Bbox&) = default;
};

static_assert(sizeof(Bbox) == 4 * sizeof(double), "Bbox columns are read as packed f64 quadruples");

}  // namespace tallyframe
