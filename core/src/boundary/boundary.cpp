// Boundary masks: the mask minus its erosion.
//
// Repeating a 3 x 3 erosion k times, with the image border read as outside on
// every pass, erodes by the (2k + 1) x (2k + 1) square: a pixel survives exactly
// when that square around it lies inside the image and inside the mask. The
// square test is separable, so it costs two sweeps whatever k is:
//   1. vertical: within each column, every stretch of ones loses k pixels at
//      either end (the column's ends count as outside). Read off the run
//      lengths, which are column-major, so this is one memset per stretch;
//   2. horizontal: a per-row count of consecutive vertically-surviving columns;
//      column c - k survives at row r when the count at column c reaches 2k + 1.
//      Each column is one contiguous sweep over the rows.
#include "tallyframe/boundary.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace tallyframe {
namespace {

// max(1, round(d)) saturated to i64; NaN counts as 0.
int64_t pass_count(double d, BoundaryRounding rounding) {
  // nearbyint rounds halves to even in the default floating-point environment.
  const double r = rounding == BoundaryRounding::kHalfEven ? std::nearbyint(d) : std::round(d);
  int64_t n = 0;
  if (std::isnan(r)) {
    n = 0;
  } else if (r >= 9223372036854775807.0) {
    n = std::numeric_limits<int64_t>::max();
  } else if (r <= -9223372036854775808.0) {
    n = std::numeric_limits<int64_t>::min();
  } else {
    n = static_cast<int64_t>(r);
  }
  return std::max<int64_t>(n, 1);
}

// Where the vertical erosion holds any pixel: the sweeps need not look elsewhere.
struct Extent {
  size_t col_lo = std::numeric_limits<size_t>::max(), col_hi = 0;
  size_t row_lo = std::numeric_limits<size_t>::max(), row_hi = 0;
  bool empty() const { return col_lo > col_hi; }
};

// Marks in `vertical` the pixels of the stretch of ones [start, end) (column-major
// positions) that are at least k rows away from both ends of their column piece.
void erode_stretch(size_t start, size_t end, size_t h, size_t k, uint8_t* vertical,
                   Extent& extent) {
  while (start < end) {
    const size_t column = start / h;
    const size_t column_end = std::min(end, (column + 1) * h);
    const size_t length = column_end - start;
    if (length > 2 * k) {
      std::memset(vertical + start + k, 1, length - 2 * k);
      const size_t row = start - column * h;
      extent.col_lo = std::min(extent.col_lo, column);
      extent.col_hi = std::max(extent.col_hi, column);
      extent.row_lo = std::min(extent.row_lo, row + k);
      extent.row_hi = std::max(extent.row_hi, row + length - k - 1);
    }
    start = column_end;
  }
}

}  // namespace

Rle rle_boundary(const Rle& rle, double dilation_ratio, BoundaryRounding rounding) {
  const uint32_t h = rle.h, w = rle.w;
  if (h == 0 || w == 0) return rle;
  const uint64_t h64 = h, w64 = w;
  const double diagonal = std::sqrt(static_cast<double>(h64 * h64 + w64 * w64));
  const auto passes = static_cast<uint64_t>(pass_count(dilation_ratio * diagonal, rounding));

  const size_t hs = h, ws = w, n = hs * ws;
  std::vector<uint8_t> boundary(n, 0);
  rle_decode_into(rle, boundary);  // starts as the mask; eroded pixels are cleared
  // With a square wider than the image nothing survives the erosion.
  if (passes >= (std::min(h64, w64) + 1) / 2) return rle_encode(boundary, h, w);
  const size_t k = passes;
  const size_t window = 2 * k + 1;

  // Vertical sweep over the stretches of ones, as decoding reads them: positions
  // past h * w are ignored, and a zero-length run of zeros does not end a stretch.
  std::vector<uint8_t> vertical(n, 0);
  Extent extent;
  size_t pos = 0, stretch = 0;
  bool one = false, open = false;
  for (const uint32_t count : rle.counts) {
    if (pos >= n) break;
    const size_t end = std::min(pos + count, n);
    if (one) {
      if (!open) stretch = pos;
      open = true;
    } else if (count > 0 && open) {
      erode_stretch(stretch, pos, hs, k, vertical.data(), extent);
      open = false;
    }
    pos = end;
    one = !one;
  }
  if (open) erode_stretch(stretch, pos, hs, k, vertical.data(), extent);

  if (extent.empty()) return rle_encode(boundary, h, w);

  // Horizontal sweep over the extent: run[r] counts consecutive columns up to c
  // whose vertical erosion holds row r; at 2k + 1 the pixel k columns back is in
  // the erosion.
  const size_t rows = extent.row_hi - extent.row_lo + 1;
  std::vector<uint32_t> run(rows, 0);
  for (size_t c = extent.col_lo; c <= extent.col_hi; ++c) {
    const uint8_t* v = vertical.data() + c * hs + extent.row_lo;
    for (size_t r = 0; r < rows; ++r) run[r] = v[r] ? run[r] + 1 : 0;
    if (c + 1 < extent.col_lo + window) continue;
    uint8_t* out = boundary.data() + (c - k) * hs + extent.row_lo;
    for (size_t r = 0; r < rows; ++r) out[r] = static_cast<uint8_t>(out[r] & (run[r] < window));
  }
  return rle_encode(boundary, h, w);
}

}  // namespace tallyframe
