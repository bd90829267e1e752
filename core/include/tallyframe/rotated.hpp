// Rotated boxes: a box as the convex polygon of its four corners, its area, and
// the IoU of two of them by exact convex-polygon clipping in double precision.
//
// Inputs: [cx, cy, w, h, angle] (angle in degrees, counter-clockwise on screen:
// image coordinates with y down, so a positive angle turns the w side upwards)
// or four corners in any order of travel. rotated_refusal says what makes the
// numbers no box (a negative or NaN size, a coordinate or angle that is not
// finite), for the readers to name the record; rotated_from_corners flags a
// quadrilateral that is not convex (or crosses itself) and keeps its convex
// hull. No function throws. Pure functions of their arguments: any thread may
// call them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tallyframe {

struct RotatedPoint {
  double x = 0;
  double y = 0;
};

// The convex hull of a box's corners, counter-clockwise in a y-up frame (the
// shoelace sum is non-negative), padded to four vertices by repeating the last:
// a degenerate box (zero width or height) keeps its segment or point. Only
// vertices, no padding bytes: the partial evaluations hash the column as bytes.
struct RotatedBox {
  std::array<RotatedPoint, 4> corners;
};
static_assert(sizeof(RotatedBox) == 8 * sizeof(double));

// The unit and the turning sense of the angle of [cx, cy, w, h, angle].
enum class AngleUnit : unsigned char { kDegrees = 0, kRadians = 1 };
enum class AngleSense : unsigned char { kCounterClockwise = 0, kClockwise = 1 };

struct AngleConvention {
  AngleUnit unit = AngleUnit::kDegrees;
  AngleSense sense = AngleSense::kCounterClockwise;
};

// The convention as one number (the unit plus twice the sense), as evaluator
// states and partial fingerprints keep it, and back.
constexpr uint8_t angle_convention_code(AngleConvention c) {
  return static_cast<uint8_t>(static_cast<unsigned>(c.unit) + 2u * static_cast<unsigned>(c.sense));
}
constexpr AngleConvention angle_convention_of(uint8_t code) {
  return {static_cast<AngleUnit>(code & 1u), static_cast<AngleSense>((code >> 1) & 1u)};
}

// nullptr when `values` (5 or 8 numbers) describe a box, else why they do not
// ("a negative width", ...); another count gives the expected counts.
const char* rotated_refusal(const double* values, size_t count);

// The box of centre (cx, cy), size w x h turned by `angle` (`unit`, `sense`).
// Multiples of a quarter turn in degrees give exact corners.
RotatedBox rotated_from_xywha(const double (&xywha)[5], AngleUnit unit = AngleUnit::kDegrees,
                              AngleSense sense = AngleSense::kCounterClockwise);

// The convex hull of the corners (x1, y1, ..., x4, y4); `not_convex` is set
// when they do not trace a convex quadrilateral (in either sense).
RotatedBox rotated_from_corners(const double (&xy)[8], bool& not_convex);

// rotated_from_xywha or rotated_from_corners by the count (5 or 8) of numbers
// that rotated_refusal accepted; `area` is w * h for the former and the hull's
// area for the latter (the area of a record without one).
RotatedBox rotated_from_numbers(const double* values, size_t count, AngleUnit unit,
                                AngleSense sense, bool& not_convex, double& area);

// The area of the box's polygon.
double rotated_area(const RotatedBox& box);

// The area of the intersection of the two boxes' polygons.
double rotated_intersection(const RotatedBox& a, const RotatedBox& b);

// IoU of detection `dt` and ground truth `gt`; a crowd ground truth is compared
// by the intersection over the detection's area, as for axis-aligned boxes. 0
// when the denominator is 0.
double rotated_iou(const RotatedBox& dt, const RotatedBox& gt, bool crowd);

}  // namespace tallyframe
