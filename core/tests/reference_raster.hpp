// The polygon rasteriser written out step by step from the COCO rules: every
// dense edge point generated and kept, then the floating-point column and row
// tests, a sort and the differences. The library, which skips the points that
// cannot cross a column inside the image, must agree with it exactly. Shared by
// the unit tests and the fuzz target.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "tallyframe/raster.hpp"

namespace tallyframe::reference {

// The counts of the ring (x0, y0, x1, y1, ...) in an h x w image, or nullopt when
// generating the dense points would take more than `max_points`. A zero-width
// image gives [0]: it has no pixel, and the literal rules would walk an
// unbounded column range for it.
inline std::optional<std::vector<uint32_t>> polygon_counts(
    std::span<const double> ring, uint32_t h, uint32_t w,
    int64_t max_points = std::numeric_limits<int64_t>::max()) {
  const size_t k = ring.size() / 2;
  if (k == 0 || w == 0) return std::vector<uint32_t>{h * w};
  std::vector<int64_t> x(k + 1), y(k + 1), u, v;
  for (size_t j = 0; j < k; ++j) {
    x[j] = to_c_int(5 * ring[2 * j] + 0.5);
    y[j] = to_c_int(5 * ring[2 * j + 1] + 0.5);
  }
  x[k] = x[0];
  y[k] = y[0];
  int64_t points = 0;
  for (size_t j = 0; j < k; ++j) {
    points += std::max(std::llabs(x[j + 1] - x[j]), std::llabs(y[j + 1] - y[j])) + 1;
    if (points > max_points) return std::nullopt;
  }
  for (size_t j = 0; j < k; ++j) {
    int64_t xs = x[j], xe = x[j + 1], ys = y[j], ye = y[j + 1];
    const int64_t dx = std::llabs(xe - xs), dy = std::llabs(ye - ys);
    const bool flip = (dx >= dy && xs > xe) || (dx < dy && ys > ye);
    if (flip) {
      std::swap(xs, xe);
      std::swap(ys, ye);
    }
    if (dx >= dy) {
      const double s = static_cast<double>(ye - ys) / static_cast<double>(dx);
      for (int64_t d = 0; d <= dx; ++d) {
        const int64_t t = flip ? dx - d : d;
        u.push_back(t + xs);
        v.push_back(to_c_int((static_cast<double>(t) * s + static_cast<double>(ys)) + 0.5));
      }
    } else {
      const double s = static_cast<double>(xe - xs) / static_cast<double>(dy);
      for (int64_t d = 0; d <= dy; ++d) {
        const int64_t t = flip ? dy - d : d;
        v.push_back(t + ys);
        u.push_back(to_c_int((static_cast<double>(t) * s + static_cast<double>(xs)) + 0.5));
      }
    }
  }
  std::vector<uint32_t> a;
  const double x_limit = static_cast<double>(uint64_t{w} - 1);
  for (size_t j = 1; j < u.size(); ++j) {
    if (u[j] == u[j - 1]) continue;
    double xd = static_cast<double>(u[j] < u[j - 1] ? u[j] : u[j] - 1);
    xd = (xd + 0.5) / 5 - 0.5;
    if (std::floor(xd) != xd || xd < 0 || xd > x_limit) continue;
    double yd = static_cast<double>(std::min(v[j], v[j - 1]));
    yd = (yd + 0.5) / 5 - 0.5;
    if (yd < 0) {
      yd = 0;
    } else if (yd > h) {
      yd = h;
    }
    yd = std::ceil(yd);
    a.push_back(static_cast<uint32_t>(to_c_int(xd)) * h + static_cast<uint32_t>(to_c_int(yd)));
  }
  a.push_back(h * w);
  std::sort(a.begin(), a.end());
  for (size_t i = a.size() - 1; i > 0; --i) a[i] -= a[i - 1];
  std::vector<uint32_t> counts = {a[0]};
  for (size_t i = 1; i < a.size(); ++i) {
    if (a[i] != 0) {
      counts.push_back(a[i]);
    } else if (++i < a.size()) {
      counts.back() += a[i];
    }
  }
  return counts;
}

}  // namespace tallyframe::reference
