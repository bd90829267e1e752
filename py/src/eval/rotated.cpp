// The rotated box functions of tallyframe._korrel (rotated_iou, rotated_area)
// and the angle keywords the Evaluator shares with them; the geometry is the
// core's (tallyframe/rotated.hpp).
#include "tallyframe/rotated.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "eval/evaluator.hpp"
#include "lib/args.hpp"
#include "lib/errors.hpp"
#include "lib/guard.hpp"
#include "lib/numpy.hpp"
#include "lib/registry.hpp"
#include "tallyframe/uninitialised_vector.hpp"

namespace tallyframe::py {
namespace {

// The boxes of `obj` (a sequence of 5- or 8-number sequences), refused with a
// ValueError naming `name` and the position of the first that is no box.
std::vector<RotatedBox> read_boxes(PyObject* obj, const char* name, const AngleConvention& angles,
                                   std::vector<double>* areas) {
  std::vector<RotatedBox> boxes;
  // One warning covers the whole call, so the loop keeps only the number of such boxes and the
  // index of the first.
  size_t not_convex_count = 0, first_not_convex = 0;
  Ref iterator = Ref::steal(PyObject_GetIter(obj));
  if (!iterator) throw_error_set();
  while (PyObject* next = PyIter_Next(iterator.get())) {
    Ref item = Ref::steal(next);
    const std::vector<double> v = to_f64_sequence(item.get());
    // Each accepted item adds one box, so the size before the push is this item's position. It has
    // to be read here, ahead of push_back.
    const std::string record = std::string(name) + " " + std::to_string(boxes.size());
    // A null refusal means the numbers form a box. The count is added to the message only when it
    // is neither 5 nor 8, so a third dt item of 4 numbers ends in "; got 4" after "dt 2: ".
    if (const char* refusal = rotated_refusal(v.data(), v.size()))
      raise(PyExc_ValueError,
            record + ": " + refusal +
                (v.size() == 5 || v.size() == 8 ? "" : "; got " + std::to_string(v.size())));
    bool not_convex = false;
    double area = 0;
    boxes.push_back(
        rotated_from_numbers(v.data(), v.size(), angles.unit, angles.sense, not_convex, area));
    // Callers that need only the boxes pass nullptr; otherwise areas stays parallel to boxes, one
    // entry each.
    if (areas != nullptr) areas->push_back(area);
    // The counter is touched only when not_convex is set, and its old value is 0 just once, at the
    // first such box. That box is already pushed, hence size() - 1.
    if (not_convex && not_convex_count++ == 0) first_not_convex = boxes.size() - 1;
  }
  // PyIter_Next returns null both at the end and on an error, so the pending error tells them
  // apart.
  if (PyErr_Occurred()) throw_error_set();
  // With three such boxes, the first at 4, the message starts "dt 4 and 2 more".
  if (not_convex_count > 0) {
    const std::string message =
        std::string(name) + " " + std::to_string(first_not_convex) +
        (not_convex_count > 1 ? " and " + std::to_string(not_convex_count - 1) + " more" : "") +
        ": the corners of a rotated box do not trace a convex quadrilateral; evaluated as "
        "their convex hull";
    // A warnings filter can turn the warning into an exception; the result is then negative and
    // the call fails instead of returning boxes.
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) < 0) throw_error_set();
  }
  return boxes;
}

// The order fixes the slot numbers used in rotated_iou_function, 0 for dt to 4 for angle_sense.
// The default texts only feed the signature and mark a parameter optional; the values used are the
// fallbacks given to convert_or, so change both together.
constexpr Parameter kRotatedIouParams[] = {
    {"dt"}, {"gt"}, {"iscrowd"}, {"angle_unit", "'degrees'", true}, {"angle_sense", "'ccw'", true},
};
constexpr Parameter kRotatedAreaParams[] = {{"boxes"}};

// Declared ahead because the functions below read their signature from these objects, while the
// definitions further down need the functions' addresses.
extern const Function kRotatedIouFunction;
extern const Function kRotatedAreaFunction;

PyObject* rotated_iou_function(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const Arguments arguments(kRotatedIouFunction.signature, args, nargs, kwnames);
    AngleConvention angles;
    // The angle keywords are converted before any box, since read_boxes needs them to interpret
    // the numbers.
    angles.unit = arguments.convert_or(3, AngleUnit::kDegrees, to_angle_unit);
    angles.sense = arguments.convert_or(4, AngleSense::kCounterClockwise, to_angle_sense);
    const std::vector<RotatedBox> dt = read_boxes(arguments[0], "dt", angles, nullptr);
    const std::vector<RotatedBox> gt = read_boxes(arguments[1], "gt", angles, nullptr);
    const std::vector<int64_t> crowd = arguments.convert(2, to_i64_sequence);
    // The flags are looked up by ground truth index in the loop below, so a shorter list would be
    // read past its end.
    if (crowd.size() != gt.size())
      raise(PyExc_ValueError, "rotated_iou(iscrowd=) must have the same length as gt");
    // Row-major, one row per detection: with 3 ground truths, d = 1 and g = 2 land at index 5. An
    // empty side gives an empty matrix that still has the shape [D, G].
    std::vector<double> out(dt.size() * gt.size());
    for (size_t d = 0; d < dt.size(); ++d) {
      for (size_t g = 0; g < gt.size(); ++g)
        out[d * gt.size() + g] = rotated_iou(dt[d], gt[g], crowd[g] != 0);
    }
    return array_from_vector(std::move(out),
                             {static_cast<npy_intp>(dt.size()), static_cast<npy_intp>(gt.size())});
  });
}

PyObject* rotated_area_function(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const Arguments arguments(kRotatedAreaFunction.signature, args, nargs, kwnames);
    std::vector<double> areas;
    // Only the areas are wanted, so the returned boxes are dropped. The default convention serves
    // because w * h does not depend on the angle.
    read_boxes(arguments[0], "box", AngleConvention{}, &areas);
    // Read before the move: the order in which the call's arguments are evaluated is not to be
    // relied on.
    const auto n = static_cast<npy_intp>(areas.size());
    return array_from_vector(std::move(areas), {n});
  });
}

}  // namespace

// The match is exact and case-sensitive, so 'Degrees' is refused.
AngleUnit to_angle_unit(PyObject* obj) {
  const std::string_view value = to_keyword_text(obj, "angle_unit");
  if (value == "degrees") return AngleUnit::kDegrees;
  if (value == "radians") return AngleUnit::kRadians;
  raise(PyExc_ValueError,
        "angle_unit must be 'degrees' or 'radians'; got '" + std::string(value) + "'");
}

AngleSense to_angle_sense(PyObject* obj) {
  const std::string_view value = to_keyword_text(obj, "angle_sense");
  if (value == "ccw") return AngleSense::kCounterClockwise;
  if (value == "cw") return AngleSense::kClockwise;
  raise(PyExc_ValueError, "angle_sense must be 'ccw' or 'cw'; got '" + std::string(value) + "'");
}

namespace {

const Function kRotatedIouFunction{
    {"rotated_iou", nullptr, kRotatedIouParams},
    "IoU matrix [D, G] of rotated boxes dt and gt ([cx, cy, w, h, angle] or four corners); "
    "a crowd ground truth by the intersection over the detection's area.",
    rotated_iou_function};
const Function kRotatedAreaFunction{
    {"rotated_area", nullptr, kRotatedAreaParams},
    "The areas of rotated boxes: w * h, or the area of the corners' convex hull.",
    rotated_area_function};

}  // namespace

const Area kRotatedArea{{}, kFunctionTable<&kRotatedIouFunction, &kRotatedAreaFunction>};

}  // namespace tallyframe::py
