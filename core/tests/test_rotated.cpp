/*
 * Checks the rotated-box geometry against shapes whose answers can be worked out by hand. Boxes
 * are built either from a centre, two sides and an angle or from four corners; both ways give a
 * RotatedBox, so a row can pair one kind with the other and compare IoU, area or corners. The
 * refusal test instead hands raw numbers to rotated_refusal, without building a box.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "check.hpp"
#include "tallyframe/rotated.hpp"

using namespace tallyframe;

namespace {

RotatedBox xywha(double cx, double cy, double w, double h, double a) {
  const double b[5] = {cx, cy, w, h, a};
  return rotated_from_xywha(b);
}

// Drops the convexity flag: the IoU rows need only the box, and hull_and_convexity checks the flag
// itself.
RotatedBox quad(double x1, double y1, double x2, double y2, double x3, double y3, double x4,
                double y4) {
  const double xy[8] = {x1, y1, x2, y2, x3, y3, x4, y4};
  bool not_convex = false;
  return rotated_from_corners(xy, not_convex);
}

// The tolerance is relative once |b| is above 1 and a flat 1e-12 below that, so an expected IoU of
// 0 still allows for rounding.
bool near(double a, double b) { return std::fabs(a - b) <= 1e-12 * std::fmax(1.0, std::fabs(b)); }

struct IouCase {
  const char* name;
  RotatedBox dt, gt;
  bool crowd;
  double iou;
};

}  // namespace

TEST(degenerate_pairs) {
  const double big = 1e7;
  // Without crowd the result is intersection over union: half overlap gives 2 / (4 + 4 - 2) = 1/3,
  // and a 2 x 2 box inside a 10 x 10 one gives 4 / 100. With crowd the divisor is the detection's
  // own area, so that same pair gives 4 / 4 = 1.
  const IouCase cases[] = {
      {"identical", xywha(5, 5, 4, 2, 30), xywha(5, 5, 4, 2, 30), false, 1.0},
      {"identical axis aligned", xywha(0, 0, 2, 2, 0), xywha(0, 0, 2, 2, 0), false, 1.0},
      {"quarter turn swaps the sides", xywha(3, 3, 4, 2, 90), xywha(3, 3, 2, 4, 0), false, 1.0},
      {"half turn", xywha(3, 3, 4, 2, 180), xywha(3, 3, 4, 2, 0), false, 1.0},
      {"full turn", xywha(3, 3, 4, 2, 360), xywha(3, 3, 4, 2, 0), false, 1.0},
      {"negative angle", xywha(3, 3, 4, 2, -270), xywha(3, 3, 2, 4, 0), false, 1.0},
      {"one inside the other", xywha(0, 0, 2, 2, 45), xywha(0, 0, 10, 10, 0), false, 0.04},
      {"inside, crowd", xywha(0, 0, 2, 2, 45), xywha(0, 0, 10, 10, 0), true, 1.0},
      {"shared edge", xywha(0, 0, 2, 2, 0), xywha(2, 0, 2, 2, 0), false, 0.0},
      {"shared corner", xywha(0, 0, 2, 2, 0), xywha(2, 2, 2, 2, 0), false, 0.0},
      {"half overlap", xywha(0, 0, 2, 2, 0), xywha(1, 0, 2, 2, 0), false, 1.0 / 3},
      {"diamond in square", xywha(0, 0, std::sqrt(2.0), std::sqrt(2.0), 45),
       quad(-1, -1, 1, -1, 1, 1, -1, 1), false, 0.5},
      {"zero width", xywha(0, 0, 0, 2, 0), xywha(0, 0, 2, 2, 0), false, 0.0},
      {"zero width, both", xywha(0, 0, 0, 2, 0), xywha(0, 0, 0, 2, 0), false, 0.0},
      {"far apart", xywha(0, 0, 2, 2, 10), xywha(100, 0, 2, 2, 10), false, 0.0},
      {"huge coordinates", quad(big, big, big + 2, big, big + 2, big + 2, big, big + 2),
       quad(big + 1, big, big + 3, big, big + 3, big + 2, big + 1, big + 2), false, 1.0 / 3},
      {"clockwise corners", quad(0, 0, 0, 2, 2, 2, 2, 0), quad(1, 0, 3, 0, 3, 2, 1, 2), false,
       1.0 / 3},
      {"triangle hull (a corner inside)", quad(0, 0, 4, 0, 1, 1, 0, 4),
       quad(0, 0, 4, 0, 0, 4, 0, 4), false, 1.0},
  };
  for (const IouCase& c : testing::rows(cases)) {
    const double iou = rotated_iou(c.dt, c.gt, c.crowd);
    if (!near(iou, c.iou)) std::fprintf(stderr, "%s: %.17g != %.17g\n", c.name, iou, c.iou);
    // The swapped check below leaves out crowd rows, since swapping changes whose area divides: 4
    // / 100 instead of 4 / 4.
    CHECK(near(iou, c.iou));
    // Symmetric for non-crowd pairs.
    if (!c.crowd) CHECK(near(rotated_iou(c.gt, c.dt, false), c.iou));
  }
}

TEST(quarter_turns_are_exact) {
  const RotatedBox turned = xywha(10, 20, 4, 2, 90);
  const RotatedBox upright = xywha(10, 20, 2, 4, 0);
  CHECK_EQ(rotated_area(turned), 8.0);
  // Same corner set, exactly.
  int found = 0;
  // The two boxes may list their corners from different starting points, so all pairs are tried.
  // The corners of upright are distinct, so each p matches at most one q and a count of 4 means
  // every p matched.
  for (const RotatedPoint& p : turned.corners)
    for (const RotatedPoint& q : upright.corners) found += p.x == q.x && p.y == q.y;
  CHECK_EQ(found, 4);
}

TEST(angle_conventions) {
  const double ccw[5] = {0, 0, 4, 2, 30};
  // Flipping both the sign and the sense leaves the same turn. The conversion to radians rounds,
  // hence near instead of an exact comparison.
  const double cw_radians[5] = {0, 0, 4, 2, -30 * 3.14159265358979323846 / 180};
  const RotatedBox a = rotated_from_xywha(ccw);
  const RotatedBox b = rotated_from_xywha(cw_radians, AngleUnit::kRadians, AngleSense::kClockwise);
  CHECK(near(rotated_iou(a, b, false), 1.0));
  // Counter-clockwise on screen (y down): a positive angle lifts the w side.
  const double up[5] = {0, 0, 4, 0, 90};
  const RotatedBox segment = rotated_from_xywha(up);
  double lowest_y = 0;
  for (const RotatedPoint& p : segment.corners) lowest_y = std::fmin(lowest_y, p.y);
  CHECK_EQ(lowest_y, -2.0);
}

TEST(hull_and_convexity) {
  struct Row {
    double xy[8];
    bool not_convex;
    double area;
  };
  // Areas are those of the convex hull: the reflex row becomes a triangle of 4 * 4 / 2 = 8, the
  // straight-corner row one of 4 * 2 / 2 = 4. Collinear corners alone do not raise the flag.
  const Row table[] = {
      {{0, 0, 2, 0, 2, 2, 0, 2}, false, 4}, {{0, 0, 0, 2, 2, 2, 2, 0}, false, 4},  // clockwise
      {{0, 0, 2, 2, 2, 0, 0, 2}, true, 4},                                         // crosses itself
      {{0, 0, 4, 0, 1, 1, 0, 4}, true, 8},   // a reflex corner
      {{0, 0, 2, 0, 4, 0, 2, 2}, false, 4},  // a straight corner
      {{0, 0, 1, 1, 2, 2, 3, 3}, false, 0},  // all on a line
  };
  for (const Row& row : testing::rows(table)) {
    // Declared per row so that one row's flag cannot carry over into the next.
    bool not_convex = false;
    const RotatedBox box = rotated_from_corners(row.xy, not_convex);
    CHECK_EQ(not_convex, row.not_convex);
    CHECK_EQ(rotated_area(box), row.area);
  }
}

// A refusal is a message, and null means the numbers are accepted. The count selects the form: 5
// for centre, sides and angle, 8 for corners.
TEST(refusals) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double negative_w[5] = {0, 0, -1, 2, 0}, negative_h[5] = {0, 0, 1, -2, 0};
  const double nan_angle[5] = {0, 0, 1, 2, nan}, inf_corner[8] = {0, 0, inf, 0, 1, 1, 0, 1};
  // Zero sides and an angle of several turns are accepted.
  const double fine[5] = {0, 0, 0, 0, -720};
  CHECK_EQ(std::string(rotated_refusal(negative_w, 5)),
           std::string("a rotated box has a negative width"));
  CHECK_EQ(std::string(rotated_refusal(negative_h, 5)),
           std::string("a rotated box has a negative height"));
  CHECK_EQ(std::string(rotated_refusal(nan_angle, 5)), std::string("a rotated box has a NaN"));
  CHECK_EQ(std::string(rotated_refusal(inf_corner, 8)),
           std::string("a rotated box has an infinite number"));
  CHECK(rotated_refusal(fine, 5) == nullptr);
  // The same values with a count that fits neither form are refused.
  CHECK(rotated_refusal(fine, 4) != nullptr);
}

TEST_MAIN()
