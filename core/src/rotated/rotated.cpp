// Rotated boxes (tallyframe/rotated.hpp): corners, convex hull, area and the
// clipped intersection of two convex polygons.
//
// Precision: every product is taken on coordinates relative to one vertex of the
// pair, so that boxes far from the origin (1e7 and beyond) lose no more than
// boxes near it; pairs with coordinates beyond about 1e150 are scaled down by a
// power of two for the IoU, so that no product overflows; a vertex on a clipping line counts as
// inside, so shared edges and corners add no sliver and identical boxes clip to themselves.
#include "tallyframe/rotated.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace tallyframe {
namespace {

using Point = RotatedPoint;

// At most 4 + 4 vertices survive clipping a quadrilateral by four half-planes
// (each clip adds at most one vertex), and a little more for ties.
constexpr size_t kMaxVertices = 16;

struct Polygon {
  std::array<Point, kMaxVertices> v;
  size_t n = 0;
  void push(Point p) {
    // A repeated vertex is dropped: it adds no area, and would be a zero-length
    // clipping edge.
    if (n > 0 && v[n - 1].x == p.x && v[n - 1].y == p.y) return;
    if (n < kMaxVertices) v[n++] = p;
  }
};

double cross(Point o, Point a, Point b) {
  return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

// Twice the signed area of the first n vertices, relative to the first one.
double twice_area(const Point* v, size_t n) {
  double sum = 0;
  for (size_t i = 1; i + 1 < n; ++i) sum += cross(v[0], v[i], v[i + 1]);
  return sum;
}

// Coordinates beyond this (about 3e150) would overflow the products of clipping:
// such a pair is scaled by a power of two first, which rounds nothing and which
// the IoU, a ratio of areas, does not see.
constexpr double kLargestCoordinate = 0x1p500;

double largest_coordinate(const std::array<Point, 4>& points, double largest = 0) {
  for (const Point& p : points) largest = std::max({largest, std::fabs(p.x), std::fabs(p.y)});
  return largest;
}

// The power of two that brings `largest` well below kLargestCoordinate; 0 when
// it is below already.
int scale_exponent(double largest) {
  if (!(largest > kLargestCoordinate)) return 0;
  return std::ilogb(kLargestCoordinate) - std::ilogb(largest) - 100;
}

std::array<Point, 4> scaled(const std::array<Point, 4>& points, int exponent) {
  std::array<Point, 4> out;
  for (size_t i = 0; i < 4; ++i)
    out[i] = {std::ldexp(points[i].x, exponent), std::ldexp(points[i].y, exponent)};
  return out;
}

// The distinct vertices of a box, relative to `origin`, closing repeats.
Polygon relative(const RotatedBox& box, Point origin) {
  Polygon polygon;
  for (const Point& p : box.corners) polygon.push({p.x - origin.x, p.y - origin.y});
  while (polygon.n > 1 && polygon.v[polygon.n - 1].x == polygon.v[0].x &&
         polygon.v[polygon.n - 1].y == polygon.v[0].y)
    --polygon.n;
  return polygon;
}

// (cos, sin) of `degrees`, exact at multiples of a quarter turn.
std::pair<double, double> cos_sin_degrees(double degrees) {
  double r = std::fmod(degrees, 360.0);
  if (r < 0) r += 360.0;
  const double quarter = std::nearbyint(r / 90.0);
  const double rest = (r - quarter * 90.0) * (std::numbers::pi / 180.0);
  double c = rest == 0 ? 1.0 : std::cos(rest), s = rest == 0 ? 0.0 : std::sin(rest);
  for (int q = static_cast<int>(quarter) % 4; q > 0; --q) {
    const double t = c;
    c = -s;
    s = t;
  }
  return {c, s};
}

}  // namespace

const char* rotated_refusal(const double* values, size_t count) {
  if (count != 5 && count != 8)
    return "a rotated box has 5 numbers (cx, cy, w, h, angle) or 8 (four corners)";
  for (size_t i = 0; i < count; ++i) {
    if (std::isnan(values[i])) return "a rotated box has a NaN";
    if (!std::isfinite(values[i])) return "a rotated box has an infinite number";
  }
  if (count == 5 && values[2] < 0) return "a rotated box has a negative width";
  if (count == 5 && values[3] < 0) return "a rotated box has a negative height";
  return nullptr;
}

RotatedBox rotated_from_xywha(const double (&b)[5], AngleUnit unit, AngleSense sense) {
  double degrees = unit == AngleUnit::kRadians ? b[4] * (180.0 / std::numbers::pi) : b[4];
  if (sense == AngleSense::kClockwise) degrees = -degrees;
  const auto [c, s] = cos_sin_degrees(degrees);
  const double hw = b[2] / 2, hh = b[3] / 2;
  // Counter-clockwise on screen (y down): the w axis turns to (cos, -sin).
  const double ux = hw * c, uy = -hw * s;  // half the w side
  const double vx = hh * s, vy = hh * c;   // half the h side
  RotatedBox box;
  // In y-up orientation these run counter-clockwise once the hull is taken;
  // for a y-down turn the order below has a non-negative shoelace sum.
  box.corners = {{{b[0] - ux - vx, b[1] - uy - vy},
                  {b[0] - ux + vx, b[1] - uy + vy},
                  {b[0] + ux + vx, b[1] + uy + vy},
                  {b[0] + ux - vx, b[1] + uy - vy}}};
  const std::array<Point, 4> probe =
      scaled(box.corners, scale_exponent(largest_coordinate(box.corners)));
  if (twice_area(probe.data(), 4) < 0) std::reverse(box.corners.begin(), box.corners.end());
  return box;
}

RotatedBox rotated_from_corners(const double (&xy)[8], bool& not_convex) {
  std::array<Point, 4> p;
  for (size_t i = 0; i < 4; ++i) p[i] = {xy[2 * i], xy[2 * i + 1]};
  // The turns are taken on a copy scaled where they would overflow, and the hull
  // scaled back: powers of two, so nothing is rounded.
  const int exponent = scale_exponent(largest_coordinate(p));
  p = scaled(p, exponent);
  // Convex in the order given: the four turns share a sign (zero turns allowed).
  bool positive = false, negative = false;
  for (size_t i = 0; i < 4; ++i) {
    const double turn = cross(p[i], p[(i + 1) % 4], p[(i + 2) % 4]);
    positive = positive || turn > 0;
    negative = negative || turn < 0;
  }
  not_convex = positive && negative;
  // The hull: Andrew's monotone chain on four points.
  std::array<Point, 4> s = p;
  std::sort(s.begin(), s.end(),
            [](Point a, Point b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
  std::array<Point, 8> hull;
  size_t k = 0;
  for (size_t i = 0; i < 4; ++i) {
    while (k >= 2 && cross(hull[k - 2], hull[k - 1], s[i]) <= 0) --k;
    hull[k++] = s[i];
  }
  for (size_t i = 3, lower = k + 1; i-- > 0;) {
    while (k >= lower && cross(hull[k - 2], hull[k - 1], s[i]) <= 0) --k;
    hull[k++] = s[i];
  }
  if (k > 1) --k;  // the last repeats the first
  RotatedBox box;
  for (size_t i = 0; i < 4; ++i) box.corners[i] = hull[std::min(i, k - 1)];
  box.corners = scaled(box.corners, -exponent);
  return box;
}

RotatedBox rotated_from_numbers(const double* values, size_t count, AngleUnit unit,
                                AngleSense sense, bool& not_convex, double& area) {
  not_convex = false;
  if (count == 5) {
    const double xywha[5] = {values[0], values[1], values[2], values[3], values[4]};
    area = values[2] * values[3];
    return rotated_from_xywha(xywha, unit, sense);
  }
  double xy[8] = {};
  for (size_t i = 0; i < 8 && i < count; ++i) xy[i] = values[i];
  const RotatedBox box = rotated_from_corners(xy, not_convex);
  area = rotated_area(box);
  return box;
}

double rotated_area(const RotatedBox& box) {
  // Scaled where the products would overflow though the area might not.
  const int exponent = scale_exponent(largest_coordinate(box.corners));
  const RotatedBox probe{scaled(box.corners, exponent)};
  const Polygon polygon = relative(probe, probe.corners[0]);
  return std::ldexp(std::fabs(twice_area(polygon.v.data(), polygon.n)) / 2, -2 * exponent);
}

namespace {

// The axis-aligned extents of the corners.
struct Extent {
  double x0, y0, x1, y1;
};
Extent extent_of(const RotatedBox& box) {
  Extent e{box.corners[0].x, box.corners[0].y, box.corners[0].x, box.corners[0].y};
  for (const Point& p : box.corners) {
    e.x0 = std::min(e.x0, p.x);
    e.y0 = std::min(e.y0, p.y);
    e.x1 = std::max(e.x1, p.x);
    e.y1 = std::max(e.y1, p.y);
  }
  return e;
}

}  // namespace

double rotated_intersection(const RotatedBox& a, const RotatedBox& b) {
  // Extents that do not overlap (or only touch) share no area: most pairs of a
  // group end here, without clipping.
  const Extent ea = extent_of(a), eb = extent_of(b);
  if (ea.x1 <= eb.x0 || eb.x1 <= ea.x0 || ea.y1 <= eb.y0 || eb.y1 <= ea.y0) return 0;
  const Point origin = a.corners[0];
  Polygon subject = relative(a, origin);
  const Polygon clip = relative(b, origin);
  if (subject.n < 3 || clip.n < 3) return 0;  // a segment or a point has no area
  for (size_t e = 0; e < clip.n && subject.n > 0; ++e) {
    const Point p = clip.v[e], q = clip.v[(e + 1) % clip.n];
    Polygon out;
    Point prev = subject.v[subject.n - 1];
    double side_prev = cross(p, q, prev);
    for (size_t i = 0; i < subject.n; ++i) {
      const Point cur = subject.v[i];
      const double side = cross(p, q, cur);
      if ((side >= 0) != (side_prev >= 0) && side != 0 && side_prev != 0) {
        const double t = side_prev / (side_prev - side);
        out.push({prev.x + t * (cur.x - prev.x), prev.y + t * (cur.y - prev.y)});
      }
      if (side >= 0) out.push(cur);
      prev = cur;
      side_prev = side;
    }
    while (out.n > 1 && out.v[out.n - 1].x == out.v[0].x && out.v[out.n - 1].y == out.v[0].y)
      --out.n;
    subject = out;
  }
  if (subject.n < 3) return 0;
  return std::max(0.0, twice_area(subject.v.data(), subject.n) / 2);
}

namespace {

double unscaled_iou(const RotatedBox& dt, const RotatedBox& gt, bool crowd) {
  const double inter = rotated_intersection(dt, gt);
  if (inter == 0) return 0.0;  // most pairs: no area to divide
  const double dt_area = rotated_area(dt);
  const double denominator = crowd ? dt_area : dt_area + rotated_area(gt) - inter;
  return denominator > 0 ? inter / denominator : 0.0;
}

}  // namespace

double rotated_iou(const RotatedBox& dt, const RotatedBox& gt, bool crowd) {
  const int exponent =
      scale_exponent(largest_coordinate(gt.corners, largest_coordinate(dt.corners)));
  if (exponent == 0) return unscaled_iou(dt, gt, crowd);
  return unscaled_iou({scaled(dt.corners, exponent)}, {scaled(gt.corners, exponent)}, crowd);
}

}  // namespace tallyframe
