// The Evaluator's methods: run (the COCO arrays and, on request, the evalImgs
// records), timings, per_instance and configure_lvis. The computations are the
// engine's; here the arguments are converted, the interpreter lock is released
// around the work, and the engine's buffers are handed to NumPy without copies.
#include <string>
#include <utility>
#include <vector>

#include "eval/evaluator.hpp"
#include "lib/args.hpp"
#include "lib/errors.hpp"
#include "lib/guard.hpp"
#include "lib/interrupt.hpp"
#include "lib/numpy.hpp"
#include "lib/once.hpp"
#include "tallyframe/voc.hpp"

namespace tallyframe::py {
namespace {

// Result keys, interned once per process with the interpreter lock held; never freed.
struct ResultKeys {
  // The keys run puts in its result dict; evalImgs is set only when records were asked for.
  PyObject* counts = interned("counts");
  PyObject* precision = interned("precision");
  PyObject* recall = interned("recall");
  PyObject* scores = interned("scores");
  PyObject* eval_imgs = interned("evalImgs");
  // These two keys serve three results: the evalImgs records, the columns of per_instance and, for
  // category_id, voc_ap.
  PyObject* image_id = interned("image_id");
  PyObject* category_id = interned("category_id");
  PyObject* a_rng = interned("aRng");
  PyObject* max_det = interned("maxDet");
  PyObject* dt_ids = interned("dtIds");
  PyObject* gt_ids = interned("gtIds");
  PyObject* dt_scores = interned("dtScores");
  PyObject* dt_matches = interned("dtMatches");
  PyObject* gt_matches = interned("gtMatches");
  PyObject* gt_ignore = interned("gtIgnore");
  PyObject* dt_ignore = interned("dtIgnore");
  // From here on the keys name columns of per_instance and then of voc_ap, while the camelCase
  // ones above belong to the evalImgs records.
  PyObject* dt_id = interned("dt_id");
  PyObject* gt_id = interned("gt_id");
  PyObject* score = interned("score");
  PyObject* iou = interned("iou");
  PyObject* ignore = interned("ignore");
  PyObject* matched = interned("matched");
  PyObject* ap = interned("ap");
  PyObject* npos = interned("npos");
  PyObject* detections = interned("detections");
  PyObject* true_positives = interned("true_positives");
  PyObject* difficult_matches = interned("difficult_matches");
};

// ResultKeys{} runs the default member initialisers above, so a new key needs only a new field.
// Interning goes through the interpreter, so call this while holding the lock, not inside work
// passed to interruptible.
const ResultKeys& result_keys() {
  static OnceValue<ResultKeys> keys;
  return keys.get([] { return ResultKeys{}; });
}

// The cast is unchecked, so self must be an Evaluator instance. The methods here take the borrow
// before they read the state through this reference, and keep it until their result is built.
EvaluatorState& state_of(PyObject* self) {
  return *reinterpret_cast<EvaluatorObject*>(self)->state;
}
BorrowFlag& borrow_of(PyObject* self) { return reinterpret_cast<EvaluatorObject*>(self)->borrow; }

// Stores `value` (a new reference, or NULL after a failed call) under `key`.
void set_item(PyObject* dict, PyObject* key, PyObject* value) {
  // PyDict_SetItem adds a reference of its own and does not take ours over. Holding value in a Ref
  // drops ours on return, and also when the insertion fails and check_status throws.
  Ref owned = Ref::steal(value);
  check_status(PyDict_SetItem(dict, key, owned.get()));
}

// Builds a list of Python ints and returns a new reference, which set_item then takes over. An
// empty vector gives an empty list.
PyObject* int_list(const std::vector<int64_t>& values) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (size_t i = 0; i < values.size(); ++i) {
    // PyList_SET_ITEM takes the reference over, hence release(). It does not free an item already
    // in the slot, so it suits only a list that was just created and is filled once per position.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    Ref::steal(PyLong_FromLongLong(values[i])).release());
  }
  return list.release();
}

// The counterpart of int_list for scores, with the same ownership: each float moves into its slot
// and the caller gets the list.
PyObject* float_list(const std::vector<double>& values) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (size_t i = 0; i < values.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    Ref::steal(PyFloat_FromDouble(values[i])).release());
  }
  return list.release();
}

// Unlike the other array builders here, this one copies, because each element is converted to
// double. The product of shape must equal values.size(): a vector of 30 elements fits {10, 3}.
template <class T>
PyObject* float64_array(const std::vector<T>& values, std::initializer_list<npy_intp> shape) {
  std::vector<double> converted(values.begin(), values.end());
  return array_from_vector(std::move(converted), shape);
}

// A bool array over a vector of 0/1 bytes, without a copy.
PyObject* bool_array(std::vector<uint8_t>&& values) {
  const auto n = static_cast<npy_intp>(values.size());
  // The vector moves to the heap so that its buffer can outlive this call. The array points into
  // that buffer, and the callback deletes the vector once the array no longer needs it.
  auto* holder = new std::vector<uint8_t>(std::move(values));
  // data() of an empty vector may be null; reserving one byte gives the array a real address while
  // its length stays 0.
  if (holder->empty()) holder->reserve(1);
  return array_from_buffer(
      holder->data(), holder, [](void* p) { delete static_cast<std::vector<uint8_t>*>(p); },
      NPY_BOOL, {n}, 1, Layout::kRowMajor);
}

// Takes the vector by rvalue so that its buffer becomes the array's. The length is read first,
// since the vector must not be relied on after the move.
template <class T>
PyObject* column_array(std::vector<T>&& values) {
  const auto n = static_cast<npy_intp>(values.size());
  return array_from_vector(std::move(values), {n});
}

// Turns one record into a dict. The match vectors are flat and get their shape here, with T
// thresholds by D detections or G ground truths. With T = 10, D = 3 and G = 2, dtMatches has shape
// (10, 3) and gtMatches (10, 2); without detections, dtMatches is (10, 0).
PyObject* eval_image_dict(const EvalImage& record, size_t thresholds) {
  const ResultKeys& k = result_keys();
  const auto T = static_cast<npy_intp>(thresholds);
  const auto D = static_cast<npy_intp>(record.dt_ids.size());
  const auto G = static_cast<npy_intp>(record.gt_ids.size());
  Ref dict = Ref::steal(PyDict_New());
  set_item(dict.get(), k.image_id, PyLong_FromLongLong(record.image_id));
  set_item(dict.get(), k.category_id, PyLong_FromLongLong(record.category_id));
  // aRng holds the index of the area range, not its bounds.
  set_item(dict.get(), k.a_rng, PyLong_FromUnsignedLongLong(record.area_index));
  set_item(dict.get(), k.max_det, PyLong_FromUnsignedLongLong(record.max_det));
  set_item(dict.get(), k.dt_ids, int_list(record.dt_ids));
  set_item(dict.get(), k.gt_ids, int_list(record.gt_ids));
  set_item(dict.get(), k.dt_scores, float_list(record.dt_scores));
  set_item(dict.get(), k.dt_matches, float64_array(record.dt_matches, {T, D}));
  set_item(dict.get(), k.gt_matches, float64_array(record.gt_matches, {T, G}));
  // The ignore flags of ground truths have no threshold axis, while those of detections have one
  // value per threshold and detection.
  set_item(dict.get(), k.gt_ignore, float64_array(record.gt_ignore, {G}));
  set_item(dict.get(), k.dt_ignore, float64_array(record.dt_ignore, {T, D}));
  return dict.release();
}

// ---- run

// Decided by the work, not the rows: one image of thousands of boxes, or a dense
// threshold grid, takes seconds on a few thousand rows.
bool long_running(const EvaluatorState& state) {
  return evaluation_work(state) >= kLongRunningWork;
}

// Elements of evaluation records (ids, scores, matches) built between two looks
// for signals: a millisecond or so of work.
constexpr size_t kRecordElementsPerCheck = size_t{1} << 16;

// The default here is text for the signature. The value used when the argument is absent is the
// one given to convert_or in run, so the two must be changed together. The position in this table
// is the index that convert_or takes.
constexpr Parameter kRunParams[] = {{"collect_eval_imgs", "False"}};

// Works in two stages: the engine fills plain C++ buffers inside interruptible, then the dict is
// built from them with Python calls, which need the interpreter lock. The borrow covers both
// stages.
PyObject* run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    const Arguments arguments(kEvaluatorRunMethod.signature, args, nargs, kwnames);
    SharedAccess access(borrow_of(self));
    const bool collect = arguments.convert_or(0, false, to_bool);
    const EvaluatorState& state = state_of(self);
    // The lambda touches only the const state and a bool that is already converted, so it uses no
    // Python object. long_running is evaluated beforehand, from the same state.
    RunResult result =
        interruptible([&] { return run_evaluation(state, collect); }, long_running(state));

    const ResultKeys& k = result_keys();
    // The sizes are copied out as npy_intp because the shape lists below take that type and a
    // braced list refuses narrowing conversions.
    const auto T = static_cast<npy_intp>(result.T), R = static_cast<npy_intp>(result.R),
               K = static_cast<npy_intp>(result.K), A = static_cast<npy_intp>(result.A),
               M = static_cast<npy_intp>(result.M);
    Ref dict = Ref::steal(PyDict_New());
    // The brackets make a Python list, and each n reads an integer as wide as Py_ssize_t, which
    // npy_intp is. The order T, R, K, A, M is also the axis order of precision and scores.
    set_item(dict.get(), k.counts, Py_BuildValue("[nnnnn]", T, R, K, A, M));
    set_item(dict.get(), k.precision,
             array_from_vector(std::move(result.precision), {T, R, K, A, M}));
    // Recall has no R axis: with T = 10, R = 101, K = 80, A = 4 and M = 3, precision has shape
    // (10, 101, 80, 4, 3) and recall (10, 80, 4, 3).
    set_item(dict.get(), k.recall, array_from_vector(std::move(result.recall), {T, K, A, M}));
    set_item(dict.get(), k.scores, array_from_vector(std::move(result.scores), {T, R, K, A, M}));
    if (collect) {
      // Each record allocates a dict, lists and arrays, and allocating containers is what sets off
      // Python's cyclic collector. The guard lasts until the finished list is in the dict.
      const GcPause pause;
      // A million records take seconds to build: signals get in meanwhile.
      const SignalCheckpoint signals;
      const size_t count = result.eval_imgs.size();
      Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(count)));
      size_t built = 0;  // elements since the last look for signals
      for (size_t i = 0; i < count; ++i) {
        // Unset items stay NULL, which the list's deallocation skips.
        if (built >= kRecordElementsPerCheck) {
          // Looked at before the next record is built, when the list holds only complete entries.
          // If this throws, the Ref frees the list with what it has so far.
          checkpoint();
          built = 0;
        }
        const auto& record = result.eval_imgs[i];
        // An estimate of the work, with 16 for the fixed part of a record and 1 for an empty slot.
        // With T = 10, 100 detections and 20 ground truths, a record adds 16 + 120 * 12 = 1456, so
        // the total passes 65536 after 46 records.
        built += record ? 16 + (record->dt_ids.size() + record->gt_ids.size()) * (result.T + 2) : 1;
        // An empty slot becomes None rather than being left out, so position i in the list matches
        // position i in the engine's result. None needs a reference of its own, because the list
        // takes one over per slot.
        PyObject* entry = record ? eval_image_dict(*record, result.T) : Py_NewRef(Py_None);
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), entry);
      }
      set_item(dict.get(), k.eval_imgs, list.release());
    }
    return dict.release();
  });
}

// ---- timings

PyObject* timings(PyObject* self, PyObject*) {
  // Reads the counters only and starts no evaluation, so the work is not wrapped in interruptible.
  return guarded([&] {
    SharedAccess access(borrow_of(self));
    const PhaseTimings t = phase_timings(state_of(self));
    const std::pair<const char*, uint64_t> entries[] = {
        {"gt_read", t.gt_read},           {"dt_read", t.dt_read},
        {"read_blocked", t.read_blocked}, {"rasterise", t.rasterise},
        {"group_index", t.group_index},   {"iou_cpu", t.iou},
        {"match_cpu", t.match},           {"accumulate_cpu", t.accumulate},
    };
    Ref dict = Ref::steal(PyDict_New());
    for (const auto& [name, ns] : entries) {
      // The counters are in nanoseconds: 1500000000 becomes 1.5. PyDict_SetItemString takes its
      // own reference, so the Ref drops ours.
      Ref value = Ref::steal(PyFloat_FromDouble(static_cast<double>(ns) / 1e9));
      check_status(PyDict_SetItemString(dict.get(), name, value.get()));
    }
    return dict.release();
  });
}

constexpr const char kTimingsDoc[] =
    "Per-phase timings, in seconds.\n\n"
    "Extraction and evaluation are measured differently. \"gt_read\" and \"dt_read\" are\n"
    "the wall-clock times of reading each side, and \"rasterise\" the wall-clock time the\n"
    "mask rasteriser spent converting; the two run on overlapping threads, so they do\n"
    "not add up. \"read_blocked\" is how long the reading waited for the rasteriser: near\n"
    "zero means reading is the bottleneck, a large share means rasterising is.\n\n"
    "\"iou_cpu\", \"match_cpu\" and \"accumulate_cpu\" are summed over the thread pool's\n"
    "workers and over every run: each piece of work a worker runs is timed by the\n"
    "wall clock on its own, so time spent waiting for other workers does not count.\n"
    "On an otherwise idle machine that is the CPU time of the phase; a worker that the\n"
    "system deschedules in the middle of a piece (a busy machine) counts that time too.\n"
    "Compare them with your own wall-clock time of run() to judge the parallel\n"
    "speed-up. \"group_index\" is measured once, at construction.";

// ---- per_instance

constexpr Parameter kPerInstanceParams[] = {{"t_idx", "0"}, {"a_idx", "0"}, {"max_det", "100"}};

constexpr const char kPerInstanceDoc[] =
    "Per-instance verdicts at one setting, column-wise.\n\nReturns `(detections, ground_truths)`, "
    "each a dict "
    "of numpy arrays. `t_idx` and\n`a_idx` index the IoU thresholds and the area ranges; "
    "an index beyond them\nis an IndexError. The\ncolumn form is not a stylistic choice: a "
    "COCO-scale run has hundreds "
    "of\nthousands "
    "of instances and building dicts for them costs more than the\nevaluation did.";

// Returns the verdicts as columns: within each dict, position i of every array describes the same
// instance. The engine's vectors are moved into the arrays one by one, so each may be used only
// once.
PyObject* per_instance_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return guarded([&] {
    const Arguments arguments(kEvaluatorPerInstanceMethod.signature, args, nargs, kwnames);
    SharedAccess access(borrow_of(self));
    const uint64_t t_idx = arguments.convert_or(0, uint64_t{0}, to_u64);
    const uint64_t a_idx = arguments.convert_or(1, uint64_t{0}, to_u64);
    const uint64_t max_det = arguments.convert_or(2, uint64_t{100}, to_u64);
    const EvaluatorState& state = state_of(self);
    // The indices go to the engine as given; the conversions above are finished by then, so
    // nothing in the lambda needs the interpreter.
    InstanceVerdicts verdicts = interruptible(
        [&] { return per_instance(state, t_idx, a_idx, max_det); }, long_running(state));

    const ResultKeys& k = result_keys();
    DetectionVerdicts& d = verdicts.detections;
    Ref detections = Ref::steal(PyDict_New());
    set_item(detections.get(), k.image_id, column_array(std::move(d.image_id)));
    set_item(detections.get(), k.category_id, column_array(std::move(d.category_id)));
    set_item(detections.get(), k.dt_id, column_array(std::move(d.dt_id)));
    set_item(detections.get(), k.gt_id, column_array(std::move(d.gt_id)));
    set_item(detections.get(), k.score, column_array(std::move(d.score)));
    set_item(detections.get(), k.iou, column_array(std::move(d.iou)));
    // The flags are bytes in the engine, and column_array would show them as integers; bool_array
    // gives them NumPy's bool type.
    set_item(detections.get(), k.ignore, bool_array(std::move(d.ignore)));
    GroundTruthVerdicts& g = verdicts.ground_truths;
    Ref ground_truths = Ref::steal(PyDict_New());
    set_item(ground_truths.get(), k.image_id, column_array(std::move(g.image_id)));
    set_item(ground_truths.get(), k.category_id, column_array(std::move(g.category_id)));
    set_item(ground_truths.get(), k.gt_id, column_array(std::move(g.gt_id)));
    set_item(ground_truths.get(), k.ignore, bool_array(std::move(g.ignore)));
    set_item(ground_truths.get(), k.matched, bool_array(std::move(g.matched)));
    // PyTuple_Pack adds references of its own, so both Refs can drop theirs on return.
    return PyTuple_Pack(2, detections.get(), ground_truths.get());
  });
}

// ---- voc_ap

constexpr Parameter kVocApParams[] = {
    {"difficult"}, {"iou", "0.5"}, {"interpolation", "'11point'"}};

constexpr const char kVocApDoc[] =
    "The VOC/DOTA average precision of every category, by the devkits' matching.\n\n"
    "`difficult` is a 1-D bool array with one flag per ground truth (crowd regions and\n"
    "what the engine ignores count as difficult too); `iou` the threshold an IoU must\n"
    "exceed; `interpolation` '11point' (VOC2007) or 'all' (VOC2010 on). The evaluator must\n"
    "use categories, rank every detection (the largest of max_dets at least the\n"
    "detection count) and have no IoU threshold above `iou`. Returns a dict of arrays\n"
    "in category order: category_id, ap (NaN without ground truth that is not\n"
    "difficult), npos, detections, true_positives and difficult_matches.";

// The comparison is exact, so 'All' or '11Point' raises the ValueError below.
VocInterpolation to_voc_interpolation(PyObject* obj) {
  const std::string_view value = to_keyword_text(obj, "interpolation");
  if (value == "11point") return VocInterpolation::kElevenPoint;
  if (value == "all") return VocInterpolation::kAllPoint;
  raise(PyExc_ValueError,
        "interpolation must be '11point' or 'all'; got '" + std::string(value) + "'");
}

// Copies the flags into a vector, so that the evaluation can read them without the array or the
// interpreter lock.
std::vector<uint8_t> to_flags(PyObject* obj) {
  const ArrayView view = to_array_of<bool>(obj);
  if (view.ndim() != 1) raise(PyExc_ValueError, "difficult must be a 1-D bool array");
  std::vector<uint8_t> flags(static_cast<size_t>(view.dim(0)));
  for (size_t i = 0; i < flags.size(); ++i) {
    // The stride is in bytes and may be larger than one, or negative for a reversed view, so the
    // index is made signed before multiplying. With a stride of 2, element 3 is read at offset 6.
    flags[i] = *reinterpret_cast<const npy_bool*>(view.data() +
                                                  static_cast<npy_intp>(i) * view.stride(0)) != 0
                   ? 1
                   : 0;
  }
  return flags;
}

PyObject* voc_ap_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return guarded([&] {
    const Arguments arguments(kEvaluatorVocApMethod.signature, args, nargs, kwnames);
    SharedAccess access(borrow_of(self));
    const std::vector<uint8_t> difficult = arguments.convert(0, to_flags);
    const double iou = arguments.convert_or(1, 0.5, to_f64);
    const VocInterpolation interpolation =
        arguments.convert_or(2, VocInterpolation::kElevenPoint, to_voc_interpolation);
    const EvaluatorState& state = state_of(self);
    const std::vector<VocClassResult> classes = interruptible(
        [&] { return voc_evaluation(state, difficult, iou, interpolation); }, long_running(state));

    const size_t K = classes.size();
    // Results and ids are paired by position: classes[k] belongs to cat_ids[k], so there must be
    // at least K ids. The ids are copied because the state is shared and const, while column_array
    // empties the vector it gets.
    std::vector<int64_t> category_id(state.params.cat_ids.begin(),
                                     state.params.cat_ids.begin() + static_cast<ptrdiff_t>(K));
    std::vector<double> ap(K);
    std::vector<uint64_t> npos(K), detections(K), true_positives(K), difficult_matches(K);
    // Turns one struct per category into one vector per field, the form that can be handed to
    // NumPy.
    for (size_t k = 0; k < K; ++k) {
      ap[k] = classes[k].ap;
      npos[k] = classes[k].npos;
      detections[k] = classes[k].detections;
      true_positives[k] = classes[k].true_positives;
      difficult_matches[k] = classes[k].difficult_matches;
    }
    const ResultKeys& keys = result_keys();
    Ref out = Ref::steal(PyDict_New());
    set_item(out.get(), keys.category_id, column_array(std::move(category_id)));
    set_item(out.get(), keys.ap, column_array(std::move(ap)));
    set_item(out.get(), keys.npos, column_array(std::move(npos)));
    set_item(out.get(), keys.detections, column_array(std::move(detections)));
    set_item(out.get(), keys.true_positives, column_array(std::move(true_positives)));
    set_item(out.get(), keys.difficult_matches, column_array(std::move(difficult_matches)));
    return out.release();
  });
}

// ---- configure_lvis

constexpr Parameter kConfigureLvisParams[] = {
    {"gt_ignore"}, {"non_exhaustive"}, {"preserve_crowds", "False"}};

// Yields a byte instead of a bool, so that to_sequence collects a plain vector of 0 and 1 and not
// the packed vector<bool>.
uint8_t to_flag(PyObject* obj) { return to_bool(obj) ? 1 : 0; }

// Fixes the element type and converter of to_pair_tuple, giving the one-argument form that
// to_sequence calls per item. The two ids keep the order in which they are given.
std::pair<int64_t, int64_t> to_id_pair(PyObject* obj) {
  return to_pair_tuple<int64_t>(obj, to_i64);
}

PyObject* configure_lvis_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return guarded([&] {
    const Arguments arguments(kEvaluatorConfigureLvisMethod.signature, args, nargs, kwnames);
    // Exclusive, because this method changes the state the other methods here only read.
    ExclusiveAccess access(borrow_of(self));
    const std::vector<uint8_t> gt_ignore =
        arguments.convert(0, [](PyObject* obj) { return to_sequence<uint8_t>(obj, to_flag); });
    const std::vector<std::pair<int64_t, int64_t>> non_exhaustive = arguments.convert(
        1, [](PyObject* obj) { return to_sequence<std::pair<int64_t, int64_t>>(obj, to_id_pair); });
    const bool preserve_crowds = arguments.convert_or(2, false, to_bool);
    // Reached only when all three arguments have been converted, so a bad item in either sequence
    // raises before the state is touched.
    configure_lvis(state_of(self), gt_ignore, non_exhaustive, preserve_crowds);
    Py_RETURN_NONE;
  });
}

}  // namespace

// The methods above use this object's signature before it is defined, which works through the
// extern declaration in the header. That declaration also gives the const object external linkage,
// so the class's method table can refer to it.
const Function kEvaluatorRunMethod{
    {"run", "Evaluator", kRunParams},
    "Runs evaluation and accumulation and returns the accumulated COCO evaluation arrays.",
    run};
// timings takes no arguments, so its parameter list is empty and its function has the plain
// two-argument form. It goes in the fourth field, and the third, used by the methods with
// keywords, stays null.
const Function kEvaluatorTimingsMethod{{"timings", "Evaluator", {}}, kTimingsDoc, nullptr, timings};
const Function kEvaluatorPerInstanceMethod{
    {"per_instance", "Evaluator", kPerInstanceParams}, kPerInstanceDoc, per_instance_method};
const Function kEvaluatorVocApMethod{
    {"voc_ap", "Evaluator", kVocApParams}, kVocApDoc, voc_ap_method};
const Function kEvaluatorConfigureLvisMethod{
    {"configure_lvis", "Evaluator", kConfigureLvisParams}, "", configure_lvis_method};

}  // namespace tallyframe::py
