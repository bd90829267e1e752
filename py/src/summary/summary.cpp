// summary_values: the valid entries behind one COCO summary number.
#include <vector>

#include "lib/guard.hpp"
#include "lib/numpy.hpp"
#include "lib/registry.hpp"

namespace tallyframe::py {

// Collects the entries of a precision-like or recall-like array that one summary number averages
// over. The call checks the whole selection first, then walks it through the array's strides and
// returns the valid values as a flat array.
extern const Function kSummaryValuesFunction;
namespace {

constexpr Parameter kSummaryParams[] = {
    {"array"}, {"thresholds"}, {"categories"}, {"area"}, {"max_det"},
};

PyObject* summary_values(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    const Arguments arguments(kSummaryValuesFunction.signature, args, nargs, kwnames);
    const ArrayView array = arguments.convert(0, to_array_of<double>);
    const std::vector<uint64_t> thresholds = arguments.convert(1, to_u64_sequence);
    const std::vector<uint64_t> categories = arguments.convert(2, to_u64_sequence);
    const uint64_t area = arguments.convert(3, to_u64);
    const uint64_t max_det = arguments.convert(4, to_u64);

    // The loop reads through a double pointer, which needs aligned addresses.
    if (!array.aligned()) raise(PyExc_ValueError, "summary array must be aligned");
    const int n = array.ndim();
    if (n != 4 && n != 5) raise(PyExc_ValueError, "summary array must have four or five axes");
    // Categories, area and detection cap are counted from the last axis, so the same indices serve
    // both shapes; only the five-axis one has recall points, at axis 1.
    auto dim = [&](int axis) { return static_cast<uint64_t>(array.dim(axis)); };
    // All indices are checked before any address is formed, since the pointer arithmetic below
    // checks nothing. An axis of length 0 rejects every index.
    bool outside = area >= dim(n - 2) || max_det >= dim(n - 1);
    for (uint64_t t : thresholds) outside = outside || t >= dim(0);
    for (uint64_t k : categories) outside = outside || k >= dim(n - 3);
    if (outside) raise(PyExc_ValueError, "summary selection is outside the array");

    // Offsets through the strides, so any layout is read in place.
    const char* base = array.data() + static_cast<npy_intp>(area) * array.stride(n - 2) +
                       static_cast<npy_intp>(max_det) * array.stride(n - 1);
    // Four axes act as a single recall point with stride 0, so one loop handles both.
    const npy_intp recall_points = n == 5 ? array.dim(1) : 1;
    const npy_intp recall_stride = n == 5 ? array.stride(1) : 0;
    std::vector<double> values;
    // An upper bound: 10 thresholds, 101 recall points and 80 categories reserve 80800 values.
    values.reserve(thresholds.size() * categories.size() * static_cast<size_t>(recall_points));
    for (uint64_t t : thresholds) {
      const char* at_t = base + static_cast<npy_intp>(t) * array.stride(0);
      for (npy_intp r = 0; r < recall_points; ++r) {
        const char* at_r = at_t + r * recall_stride;
        for (uint64_t k : categories) {
          const double value = *reinterpret_cast<const double*>(at_r + static_cast<npy_intp>(k) *
                                                                           array.stride(n - 3));
          if (value > -1) values.push_back(value);  // drops -1 (never written) and NaN
        }
      }
    }
    // Read before the move, which would leave the vector's size unreliable.
    const auto size = static_cast<npy_intp>(values.size());
    return array_from_vector(std::move(values), {size});
  });
}

}  // namespace

const Function kSummaryValuesFunction{
    {"summary_values", nullptr, kSummaryParams}, "", summary_values};

const Area kSummaryArea{{}, kFunctionTable<&kSummaryValuesFunction>};

}  // namespace tallyframe::py
