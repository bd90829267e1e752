// The Evaluator methods behind the numbers' checks: honour_ignore (the
// annotations' own ignore flags) and bootstrap (summary numbers of resampled
// images). The computations are the core's (eval.hpp, bootstrap.hpp).
#include <string>
#include <vector>

#include "eval/evaluator.hpp"
#include "lib/args.hpp"
#include "lib/errors.hpp"
#include "lib/guard.hpp"
#include "lib/interrupt.hpp"
#include "lib/numpy.hpp"
#include "tallyframe/bootstrap.hpp"

namespace tallyframe::py {
namespace {

// Gives access to both the borrow flag and the state. The cast is unchecked, so self must be an
// Evaluator instance.
EvaluatorObject& evaluator_of(PyObject* self) { return *reinterpret_cast<EvaluatorObject*>(self); }

// ---- honour_ignore

constexpr Parameter kHonourIgnoreParams[] = {{"gt_ignore"}};

PyObject* honour_ignore_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return guarded([&] {
    const Arguments arguments(kEvaluatorHonourIgnoreMethod.signature, args, nargs, kwnames);
    EvaluatorObject& evaluator = evaluator_of(self);
    // Exclusive, because the flags are written into the state. It is taken before the conversion,
    // so any Python code run by the items executes while the borrow is held.
    ExclusiveAccess access(evaluator.borrow);
    const std::vector<uint8_t> flags = arguments.convert(0, [](PyObject* obj) {
      return to_sequence<uint8_t>(obj, [](PyObject* item) -> uint8_t { return to_bool(item); });
    });
    // The flags are complete by now: an item that cannot be converted raises earlier and leaves
    // the state as it was.
    add_ground_truth_ignore(*evaluator.state, flags);
    Py_RETURN_NONE;
  });
}

// ---- bootstrap

constexpr Parameter kBootstrapParams[] = {{"rows"}, {"seed"}, {"resamples"}};

// (recall, area index, cap index, [threshold indices])
SummaryCell to_summary_cell(PyObject* obj) {
  // Lists and tuples are used as they are, and another iterable is first collected into a list.
  // The Ref must outlive the item pointers read below, which are borrowed from it.
  Ref items = Ref::steal(PySequence_Fast(obj, "a summary row must be a tuple"));
  if (!items) throw_error_set();
  if (PySequence_Fast_GET_SIZE(items.get()) != 4)
    raise(PyExc_ValueError, "a summary row is (recall, area index, cap index, threshold indices)");
  PyObject** item = PySequence_Fast_ITEMS(items.get());
  SummaryCell cell;
  cell.recall = to_bool(item[0]);
  cell.area = static_cast<size_t>(to_u64(item[1]));
  cell.max_det = static_cast<size_t>(to_u64(item[2]));
  // The row (True, 0, 2, [0, 5]) becomes a recall cell with area 0, max_det 2 and thresholds 0 and
  // 5.
  for (uint64_t t : to_u64_sequence(item[3])) cell.thresholds.push_back(static_cast<size_t>(t));
  return cell;
}

PyObject* bootstrap_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return guarded([&] {
    const Arguments arguments(kEvaluatorBootstrapMethod.signature, args, nargs, kwnames);
    // The arguments are converted before the borrow is taken, so Python code run by a conversion
    // does not execute under it. The rows end up as plain structs that the work below can read
    // without the interpreter.
    const std::vector<SummaryCell> rows = arguments.convert(
        0, [](PyObject* obj) { return to_sequence<SummaryCell>(obj, to_summary_cell); });
    const uint64_t seed = arguments.convert(1, to_u64);
    const auto resamples = static_cast<size_t>(arguments.convert(2, to_u64));
    EvaluatorObject& evaluator = evaluator_of(self);
    SharedAccess access(evaluator.borrow);
    const EvaluatorState& state = *evaluator.state;
    // The input is built once from the state and then serves all resamples. Building it inside the
    // lambda keeps that work interruptible too.
    std::vector<double> values = interruptible([&] {
      const BootstrapInput input(state);
      return input.resample(rows, seed, resamples);
    });
    // The flat vector must hold resamples * rows.size() values: 1000 resamples of 12 rows give
    // 12000 values in the shape (1000, 12).
    return array_from_vector(
        std::move(values), {static_cast<npy_intp>(resamples), static_cast<npy_intp>(rows.size())});
  });
}

}  // namespace

// Defined after the unnamed namespace because it needs the function and parameter table there; the
// method reads its signature through the header's extern declaration.
const Function kEvaluatorHonourIgnoreMethod{
    {"honour_ignore", "Evaluator", kHonourIgnoreParams},
    "Ignores each ground truth whose flag in `gt_ignore` (one per ground-truth row\n"
    "this evaluator read, in its order) is true, besides the crowds and what the\n"
    "protocol ignores already. Crowds keep their crowd matching.",
    honour_ignore_method};

// The order of kBootstrapParams sets the indices 0, 1 and 2 used in bootstrap_method. None has a
// default, so each is read with convert, not convert_or.
const Function kEvaluatorBootstrapMethod{
    {"bootstrap", "Evaluator", kBootstrapParams},
    "A (resamples, len(rows)) float64 array: the summary numbers `rows` of\n"
    "`resamples` bootstrap resamples of the images, each drawn from `seed` alone.\n\n"
    "A row is (recall, area index, cap index, threshold indices): the mean of the\n"
    "valid recall (recall true) or precision cells at those indices over the\n"
    "categories, as the COCO summary takes it; -1 where none is valid. An image\n"
    "drawn w times counts w times, detections and ground truths. One evaluation\n"
    "runs, then every resample is an accumulation of its verdicts.",
    bootstrap_method};

}  // namespace tallyframe::py
