// Polygon and box rasterisation into Rle masks, with the COCO pixel rules.
//
// A ring is a flat sequence x0, y0, x1, y1, ... in pixels (x along the width); an
// odd last number is ignored and the ring closes implicitly. Edges are walked on a
// grid five times finer than the pixels, and the points where an edge crosses a
// pixel column's centre line become run boundaries. Every double-to-integer step
// goes through to_c_int so that the pixel sets match COCO ground truth exactly.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tallyframe/bbox.hpp"
#include "tallyframe/rle.hpp"

namespace tallyframe {

// C's double-to-int conversion as x86 performs it: truncation toward zero inside
// (-2147483649, 2147483648), and INT32_MIN outside that range and for NaN.
inline int32_t to_c_int(double value) {
  if (value > -2147483649.0 && value < 2147483648.0) return static_cast<int32_t>(value);
  return INT32_MIN;
}

// Reusable scratch of the rasteriser. Each call clears what it uses and keeps the
// capacity, so a stream of polygons rasterises without allocating once the
// buffers have grown. One call at a time per workspace.
struct RasterWorkspace {
  std::vector<uint32_t> positions;     // run boundary positions, then their differences
  std::vector<uint32_t> merge_buffer;  // sorting scratch for the positions
  std::vector<uint32_t> run_ends;      // ends of the already ordered stretches of positions
  std::vector<Rle> rings;              // per-ring masks of a multi-ring polygon
};

// One ring rasterised into an h x w mask. No point: counts [h * w] (mod 2^32).
// For w >= 1 the counts sum to h * w. Edge points are computed on demand and only
// the steps that can cross a pixel column inside the image are evaluated, so
// neither time nor memory grows with how far a vertex lies outside the image.
Rle rle_from_polygon(std::span<const double> coordinates, uint32_t h, uint32_t w,
                     RasterWorkspace& workspace);

// As rle_from_polygon, writing into `out` (its counts' capacity is reused).
void rle_from_polygon_into(std::span<const double> coordinates, uint32_t h, uint32_t w,
                           RasterWorkspace& workspace, Rle& out);

// The box as the ring (x, y), (x, y + h), (x + w, y + h), (x + w, y) rasterised;
// a zero-width or zero-height box gives an all-zero mask.
Rle rle_from_bbox(const Bbox& box, uint32_t h, uint32_t w);
Rle rle_from_bbox(const Bbox& box, uint32_t h, uint32_t w, RasterWorkspace& workspace);

// The union of several rings sharing one coordinate sequence; ring i covers
// numbers [ends[i - 1], ends[i]) (from 0 for the first). One end: the whole
// sequence is one ring. No ends: the empty mask.
// Errors: an end smaller than the previous one or beyond the coordinates is an
// internal fault.
Rle rle_from_rings(std::span<const double> coordinates, std::span<const uint32_t> ends, uint32_t h,
                   uint32_t w, RasterWorkspace& workspace);

}  // namespace tallyframe
