// Boundary masks by repeated 3 x 3 erosion on zero-padded grids.
//
// The grids are column-major with columns of h + 2 bytes and one zero column on
// either side, so the erosion never tests bounds and the image border reads as
// outside. The 3 x 3 test is split into a vertical AND over three rows, kept for
// three neighbouring columns, and an AND across them.
#include "tallyframe/boundary.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace tallyframe {
namespace {

// max(1, round-half-away(d)) saturated to i64; NaN counts as 0.
int64_t pass_count(double d) {
  const double r = std::round(d);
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

// One erosion pass: target interior = AND of the 3 x 3 source square. Returns
// whether any target pixel is set. `vert` holds three columns of vertical ANDs.
bool erode(const uint8_t* src, uint8_t* dst, size_t h, size_t w, uint8_t* vert) {
  const size_t stride = h + 2;
  auto vertical = [&](size_t col, uint8_t* out) {
    const uint8_t* c = src + col * stride;
    for (size_t r = 1; r <= h; ++r) out[r] = c[r - 1] & c[r] & c[r + 1];
  };
  uint8_t* left = vert;
  uint8_t* mid = vert + stride;
  uint8_t* right = vert + 2 * stride;
  std::memset(left, 0, stride);  // padded column 0 is all zeros
  vertical(1, mid);
  uint8_t any = 0;
  for (size_t c = 1; c <= w; ++c) {
    if (c + 1 <= w) {
      vertical(c + 1, right);
    } else {
      std::memset(right, 0, stride);  // padded column w + 1
    }
    uint8_t* out = dst + c * stride;
    for (size_t r = 1; r <= h; ++r) {
      const uint8_t v = left[r] & mid[r] & right[r];
      out[r] = v;
      any |= v;
    }
    std::swap(left, mid);
    std::swap(mid, right);
  }
  return any != 0;
}

}  // namespace

Rle rle_boundary(const Rle& rle, double dilation_ratio) {
  const uint32_t h = rle.h, w = rle.w;
  if (h == 0 || w == 0) return rle;
  const uint64_t h64 = h, w64 = w;
  const double diagonal = std::sqrt(static_cast<double>(h64 * h64 + w64 * w64));
  const int64_t passes = pass_count(dilation_ratio * diagonal);

  const size_t hs = h, ws = w, stride = hs + 2;
  std::vector<uint8_t> mask(hs * ws, 0);
  rle_decode_into(rle, mask);
  std::vector<uint8_t> grid_a(stride * (ws + 2), 0), grid_b(stride * (ws + 2), 0),
      vert(3 * stride, 0);
  for (size_t c = 0; c < ws; ++c)
    std::memcpy(grid_a.data() + (c + 1) * stride + 1, mask.data() + c * hs, hs);
  uint8_t* src = grid_a.data();
  uint8_t* dst = grid_b.data();
  // Once the erosion is empty further passes change nothing; that happens after
  // at most ceil(min(h, w) / 2) passes whatever the ratio.
  bool any = true;
  for (int64_t pass = 0; pass < passes && any; ++pass) {
    any = erode(src, dst, hs, ws, vert.data());
    if (pass + 1 < passes && any) std::swap(src, dst);
  }
  for (size_t c = 0; c < ws; ++c) {
    const uint8_t* eroded = dst + (c + 1) * stride + 1;
    uint8_t* m = mask.data() + c * hs;
    for (size_t r = 0; r < hs; ++r) m[r] = static_cast<uint8_t>(m[r] & (eroded[r] ^ 1));
  }
  return rle_encode(mask, h, w);
}

}  // namespace tallyframe
