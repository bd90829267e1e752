// Polygon and box rasterisation.
//
// Each edge of the ring, scaled by 5 and rounded, is sampled at every unit step
// of its longer axis ("dense points"). Whenever two consecutive dense points lie
// in different fine columns and the step crosses a pixel column's centre, the
// crossing row becomes a run boundary at position column * h + row. Sorting the
// boundaries and taking differences gives the run lengths.
//
// Dense points are never stored: Edge::at(d) computes any of them, and only the
// steps that can yield a crossing inside the image are evaluated (walk_edge), each
// with its true predecessor. The result equals a walk over every point, while a
// vertex far outside the image costs neither memory nor time.
#include "tallyframe/raster.hpp"

#include <algorithm>
#include <cstdlib>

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

// Turns a step between consecutive dense points into a run boundary position.
//
// The crossing column is xd = (k + 0.5) / 5 - 0.5 for fine column k, kept when it
// is a whole number in [0, w - 1]: exactly when k = 5m + 2, giving m. The row is
// ceil of yd = (v + 0.5) / 5 - 0.5 = (v - 2) / 5 for the smaller fine row v,
// clamped to [0, h]. Both are evaluated in integers: for fine coordinates within
// the 32-bit range the floating-point forms land at least 0.2 away from any
// whole number unless they are whole, so floor, ceil and the comparisons agree.
struct Crossings {
  uint32_t h;
  int64_t x_max;  // w - 1
  std::vector<uint32_t>& positions;

  void step(Point prev, Point cur) {
    if (cur.u == prev.u) return;
    const int64_t k = cur.u < prev.u ? cur.u : cur.u - 1;
    if (k < 2 || (k - 2) % 5 != 0) return;
    const int64_t x = (k - 2) / 5;
    if (x > x_max) return;
    const int64_t v = std::min(cur.v, prev.v);
    int64_t y;
    if (v < 2) {
      y = 0;
    } else if (v - 2 > 5 * int64_t{h}) {
      y = h;
    } else {
      y = (v + 2) / 5;  // ceil((v - 2) / 5) for v >= 2
    }
    positions.push_back(static_cast<uint32_t>(x) * h +
                        static_cast<uint32_t>(y));  // wrapping, as u32
  }
};

// As first_true, starting from a guess of the answer: gallops away from `guess`
// to bracket the boundary, then bisects the bracket. Exact for any guess.
template <class Pred>
int64_t first_true_near(int64_t lo, int64_t hi, int64_t guess, Pred pred) {
  const auto holds = [&](int64_t d) { return d > hi || pred(d); };
  guess = std::clamp(guess, lo, hi + 1);
  int64_t a, b;  // the answer lies in [a, b]
  if (holds(guess)) {
    b = guess;
    a = lo;
    for (int64_t step = 1; b - step >= lo; step *= 2) {
      if (!holds(b - step)) {
        a = b - step + 1;
        break;
      }
      b -= step;
    }
  } else {
    a = guess + 1;
    b = hi + 1;
    for (int64_t step = 1; guess + step <= hi; step *= 2) {
      if (holds(guess + step)) {
        b = guess + step;
        break;
      }
      a = guess + step + 1;
    }
  }
  return first_true(a, b - 1, pred);
}

// Visits, for d >= 1, exactly the steps of `edge` that can yield a crossing.
//
// A step d - 1 -> d keeps a crossing only when its column k (the new fine column
// when the column decreases, the old one when it increases) satisfies
// (k + 0.5) / 5 - 0.5 = integer in [0, w - 1], that is k = 5m + 2. The fine
// column u(d) is monotone along an edge, so for each such k in the edge's range
// the step is the first d with u(d) >= k + 1 (columns increasing) or u(d) <= k
// (decreasing). That d is computed directly when u moves one column per point
// and found by a galloping search from an estimate otherwise; the step itself is
// then evaluated like any other, so the result is that of a walk over all points.
void walk_edge(const Edge& edge, int64_t k_max, Crossings& out) {
  const int64_t n = edge.n;
  const int64_t u0 = edge.at(0).u, un = edge.at(n).u;
  if (u0 == un) return;  // one fine column throughout: no crossing after d = 0
  const bool increasing = un > u0;
  // Columns that a step can leave (increasing) or enter (decreasing).
  const int64_t k_lo = std::max<int64_t>(increasing ? u0 : un, 2);
  const int64_t k_hi = std::min<int64_t>(increasing ? un - 1 : u0 - 1, k_max);
  if (k_lo > k_hi) return;
  const int64_t first_k = k_lo + ((2 - k_lo) % 5 + 5) % 5;  // smallest k = 5m + 2 >= k_lo
  const int64_t last_k = k_hi - ((k_hi - 2) % 5 + 5) % 5;   // largest k = 5m + 2 <= k_hi
  if (first_k > last_k) return;
  const auto step_at = [&](int64_t d) { out.step(edge.at(d - 1), edge.at(d)); };
  if (edge.x_major) {
    // u(d) = xs + t with t = d, or t = n - d when flipped: one column per point.
    if (increasing) {
      for (int64_t k = first_k; k <= last_k; k += 5) step_at(k + 1 - edge.xs);
    } else {
      for (int64_t k = last_k; k >= first_k; k -= 5) step_at(edge.xs + n - k);
    }
    return;
  }
  // Steep edge: u(t) = trunc(t * s + xs + 0.5) changes by at most one column per
  // point; estimate t from the line, then let the search settle it.
  int64_t previous = 0;  // steps are visited in increasing d; a step is taken once
  const auto visit = [&](int64_t k, bool entering_from_above) {
    const double t = (static_cast<double>(k) + 0.5 - static_cast<double>(edge.xs)) / edge.s;
    const double estimate = edge.flip ? static_cast<double>(n) - t : t;
    const int64_t guess = estimate > static_cast<double>(n) ? n
                          : estimate < 1                    ? 1
                                                            : static_cast<int64_t>(estimate);
    const int64_t d =
        entering_from_above
            ? first_true_near(1, n, guess, [&](int64_t e) { return edge.at(e).u <= k; })
            : first_true_near(1, n, guess, [&](int64_t e) { return edge.at(e).u >= k + 1; });
    if (d <= n && d != previous) {
      step_at(d);
      previous = d;
    }
  };
  if (increasing) {
    for (int64_t k = first_k; k <= last_k; k += 5) visit(k, false);
  } else {
    for (int64_t k = last_k; k >= first_k; k -= 5) visit(k, true);
  }
}

// Sorts the boundary positions ascending. They arrive edge by edge, each edge in
// column order, so they form a few long ascending or descending stretches: those
// are found, the descending ones reversed, and the stretches merged pairwise.
// Many short stretches (tangled rings) go to std::sort instead.
void sort_positions(std::vector<uint32_t>& positions, std::vector<uint32_t>& buffer,
                    std::vector<uint32_t>& ends) {
  const size_t n = positions.size();
  if (n < 2) return;
  uint32_t* p = positions.data();
  ends.clear();
  constexpr size_t kMaxStretches = 64;
  for (size_t begin = 0; begin < n;) {
    size_t end = begin + 1;
    if (end < n && p[end] < p[begin]) {
      while (end < n && p[end] <= p[end - 1]) ++end;
      std::reverse(p + begin, p + end);
    } else {
      while (end < n && p[end] >= p[end - 1]) ++end;
    }
    if (!ends.empty() && p[begin - 1] <= p[begin]) {
      ends.back() = static_cast<uint32_t>(end);  // continues the previous stretch
    } else {
      ends.push_back(static_cast<uint32_t>(end));
    }
    if (ends.size() > kMaxStretches) {
      std::sort(positions.begin(), positions.end());
      return;
    }
    begin = end;
  }
  buffer.resize(n);
  uint32_t* src = positions.data();
  uint32_t* dst = buffer.data();
  while (ends.size() > 1) {
    size_t kept = 0, begin = 0;
    for (size_t i = 0; i < ends.size(); i += 2) {
      const size_t mid = ends[i];
      const size_t end = i + 1 < ends.size() ? ends[i + 1] : mid;
      std::merge(src + begin, src + mid, src + mid, src + end, dst + begin);
      ends[kept++] = static_cast<uint32_t>(end);
      begin = end;
    }
    ends.resize(kept);
    std::swap(src, dst);
  }
  if (src != positions.data()) std::copy(src, src + n, positions.data());
}

}  // namespace

void rle_from_polygon_into(std::span<const double> coordinates, uint32_t h, uint32_t w,
                           RasterWorkspace& workspace, Rle& out) {
  out.h = h;
  out.w = w;
  out.counts.clear();
  const size_t k = coordinates.size() / 2;
  // An image without columns has no pixel to cover. Walking the ring anyway would
  // keep every crossing of an unbounded column range: time and memory growing with
  // how far the vertices lie, for a mask that is empty whatever they are.
  if (k == 0 || w == 0) {
    out.counts.push_back(h * w);
    return;
  }
  auto& positions = workspace.positions;
  positions.clear();
  Crossings crossings{h, int64_t{w} - 1, positions};
  // Largest fine column whose crossing lies inside the image.
  const int64_t k_max = 5 * int64_t{w} - 3;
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
    if (edge.n > 0) walk_edge(edge, k_max, crossings);
    prev = edge.at(edge.n);
    x0 = x1;
    y0 = y1;
  }
  positions.push_back(h * w);
  sort_positions(positions, workspace.merge_buffer, workspace.run_ends);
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

Rle rle_from_polygon(std::span<const double> coordinates, uint32_t h, uint32_t w,
                     RasterWorkspace& workspace) {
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

Rle rle_from_rings(std::span<const double> coordinates, std::span<const uint32_t> ends, uint32_t h,
                   uint32_t w, RasterWorkspace& workspace) {
  if (ends.size() == 1) return rle_from_polygon(coordinates, h, w, workspace);
  uint32_t begin = 0;
  for (uint32_t end : ends) {
    check(end >= begin && end <= coordinates.size(),
          "rle_from_rings: ring end offsets out of order or range");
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
