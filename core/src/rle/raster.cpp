// Polygon and box rasterisation.
//
// Each edge of the ring, scaled by 5 and rounded, is sampled at every unit step
// of its longer axis ("dense points"). Whenever two consecutive dense points lie
// in different fine columns and the step crosses a pixel column's centre, the
// crossing row becomes a run boundary at position column * h + row. Sorting the
// boundaries and taking differences gives the run lengths.
//
// Dense points are produced by Edge::at(d) and consumed in order without being
// stored. Only points whose fine column can yield a crossing inside the image are
// visited (the column is monotone along an edge, so that range is found by
// bisection); each visited point still sees its true predecessor, so the result
// equals a walk over every point, while a vertex far outside the image costs
// neither memory nor time.
#include "tallyframe/raster.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "tallyframe/error.hpp"

namespace tallyframe {
namespace {

constexpr double kScale = 5.0;

struct Point {
  int64_t u, v;  // fine column and fine row
};

// The dense points of one edge, d = 0 .. n, from the edge's start to its end.
struct Edge {
  bool x_major;  // |dx| >= |dy|: one point per fine column
  bool flip;     // endpoints were swapped so that the walk axis increases
  int64_t n;     // number of steps
  int64_t xs, ys;
  double s;  // slope along the walk axis; NaN for a zero-length edge

  Edge(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    // 64-bit differences: a vertex at INT32_MIN (out-of-range input) must not overflow.
    int64_t sx = x0, ex = x1, sy = y0, ey = y1;
    const int64_t dx = std::llabs(ex - sx), dy = std::llabs(ey - sy);
    x_major = dx >= dy;
    flip = x_major ? sx > ex : sy > ey;
    if (flip) {
      std::swap(sx, ex);
      std::swap(sy, ey);
    }
    xs = sx;
    ys = sy;
    n = x_major ? dx : dy;
    s = x_major ? static_cast<double>(ey - sy) / static_cast<double>(dx)
                : static_cast<double>(ex - sx) / static_cast<double>(dy);
  }

  Point at(int64_t d) const {
    const int64_t t = flip ? n - d : d;
    const double tf = static_cast<double>(t);
    if (x_major) return {t + xs, to_c_int((tf * s + static_cast<double>(ys)) + 0.5)};
    return {to_c_int((tf * s + static_cast<double>(xs)) + 0.5), t + ys};
  }
};

// Smallest d in [lo, hi] with pred(d), or hi + 1; pred must be false...true.
template <class Pred>
int64_t first_true(int64_t lo, int64_t hi, Pred pred) {
  int64_t end = hi + 1;
  while (lo < end) {
    const int64_t mid = lo + (end - lo) / 2;
    if (pred(mid)) {
      end = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

struct Crossings {
  uint32_t h;
  double x_limit;  // w - 1 in unsigned 64-bit arithmetic, as f64
  std::vector<uint32_t>& positions;

  void step(Point prev, Point cur) {
    if (cur.u == prev.u) return;
    const int64_t column = cur.u < prev.u ? cur.u : cur.u - 1;
    const double xd = (static_cast<double>(column) + 0.5) / kScale - 0.5;
    if (std::floor(xd) != xd || xd < 0 || xd > x_limit) return;  // NaN fails the first test
    double yd = static_cast<double>(std::min(cur.v, prev.v));
    yd = (yd + 0.5) / kScale - 0.5;
    if (yd < 0) {
      yd = 0;
    } else if (yd > h) {
      yd = h;
    }
    yd = std::ceil(yd);
    const uint32_t x = static_cast<uint32_t>(to_c_int(xd));
    const uint32_t y = static_cast<uint32_t>(to_c_int(yd));
    positions.push_back(x * h + y);  // wrapping, as the positions are u32
  }
};

// Visits the dense points d >= 1 of `edge` that may yield a crossing.
void walk_edge(const Edge& edge, int64_t u_lo, int64_t u_hi, Crossings& out) {
  const int64_t n = edge.n;
  const int64_t u0 = edge.at(0).u, un = edge.at(n).u;
  if (u0 == un) return;  // one fine column throughout: no crossing after d = 0
  const auto u = [&](int64_t d) { return edge.at(d).u; };
  int64_t first, last;
  if (un > u0) {
    first = first_true(1, n, [&](int64_t d) { return u(d) >= u_lo; });
    last = first_true(1, n, [&](int64_t d) { return u(d) > u_hi; }) - 1;
  } else {
    first = first_true(1, n, [&](int64_t d) { return u(d) <= u_hi; });
    last = first_true(1, n, [&](int64_t d) { return u(d) < u_lo; }) - 1;
  }
  if (first > last) return;
  const int64_t columns = std::llabs(edge.at(last).u - edge.at(first - 1).u);
  if (edge.x_major || last - first <= 4 * columns + 64) {
    Point prev = edge.at(first - 1);
    for (int64_t d = first; d <= last; ++d) {
      const Point cur = edge.at(d);
      out.step(prev, cur);
      prev = cur;
    }
    return;
  }
  // A steep edge: the column changes at few of its points; jump between them.
  int64_t d = first;
  while (d <= last) {
    out.step(edge.at(d - 1), edge.at(d));
    const int64_t here = u(d);
    d = first_true(d + 1, last, [&](int64_t e) { return u(e) != here; });
  }
}

}  // namespace

void rle_from_polygon_into(std::span<const double> coordinates, uint32_t h, uint32_t w,
                           RasterWorkspace& workspace, Rle& out) {
  out.h = h;
  out.w = w;
  out.counts.clear();
  const size_t k = coordinates.size() / 2;
  if (k == 0) {
    out.counts.push_back(h * w);
    return;
  }
  auto& positions = workspace.positions;
  positions.clear();
  Crossings crossings{h, static_cast<double>(uint64_t{w} - 1), positions};
  // A crossing needs its fine column within [2, 5w - 2]; the bounds keep a margin.
  const int64_t u_lo = 1;
  const int64_t u_hi = w == 0 ? std::numeric_limits<int64_t>::max() : 5 * int64_t{w} - 1;
  const auto scaled = [&](size_t i) { return to_c_int(kScale * coordinates[i] + 0.5); };
  Point prev{};
  int32_t x0 = scaled(0), y0 = scaled(1);
  const int32_t first_x = x0, first_y = y0;
  for (size_t j = 0; j < k; ++j) {
    const bool closing = j + 1 == k;
    const int32_t x1 = closing ? first_x : scaled(2 * j + 2);
    const int32_t y1 = closing ? first_y : scaled(2 * j + 3);
    const Edge edge(x0, y0, x1, y1);
    const Point start = edge.at(0);
    if (j > 0) crossings.step(prev, start);  // consecutive edges share this point
    if (edge.n > 0) walk_edge(edge, u_lo, u_hi, crossings);
    prev = edge.at(edge.n);
    x0 = x1;
    y0 = y1;
  }
  positions.push_back(h * w);
  std::sort(positions.begin(), positions.end());
  for (size_t i = positions.size() - 1; i > 0; --i) positions[i] -= positions[i - 1];
  // Two boundaries at one position cancel: drop the zero run and join its neighbours.
  auto& counts = out.counts;
  counts.reserve(positions.size());
  counts.push_back(positions[0]);
  for (size_t i = 1; i < positions.size();) {
    if (positions[i] != 0) {
      counts.push_back(positions[i++]);
    } else if (++i < positions.size()) {
      counts.back() += positions[i++];
    }
  }
}

Rle rle_from_polygon(std::span<const double> coordinates, uint32_t h, uint32_t w, RasterWorkspace& workspace) {
  Rle out;
  rle_from_polygon_into(coordinates, h, w, workspace, out);
  return out;
}

Rle rle_from_bbox(const Bbox& box, uint32_t h, uint32_t w, RasterWorkspace& workspace) {
  const double ring[8] = {box.x,         box.y,         box.x,         box.y + box.h,
                          box.x + box.w, box.y + box.h, box.x + box.w, box.y};
  return rle_from_polygon(ring, h, w, workspace);
}

Rle rle_from_bbox(const Bbox& box, uint32_t h, uint32_t w) {
  RasterWorkspace workspace;
  return rle_from_bbox(box, h, w, workspace);
}

Rle rle_from_rings(std::span<const double> coordinates, std::span<const uint32_t> ends, uint32_t h, uint32_t w,
                   RasterWorkspace& workspace) {
  if (ends.size() == 1) return rle_from_polygon(coordinates, h, w, workspace);
  uint32_t begin = 0;
  for (uint32_t end : ends) {
    check(end >= begin && end <= coordinates.size(), "rle_from_rings: ring end offsets out of order or range");
    begin = end;
  }
  auto& rings = workspace.rings;
  if (rings.size() < ends.size()) rings.resize(ends.size());
  begin = 0;
  for (size_t i = 0; i < ends.size(); ++i) {
    rle_from_polygon_into(coordinates.subspan(begin, ends[i] - begin), h, w, workspace, rings[i]);
    begin = ends[i];
  }
  return rle_merge(std::span<const Rle>(rings.data(), ends.size()), false);
}

}  // namespace tallyframe
