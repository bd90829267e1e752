// The PartialEvaluation class (immutable, NumPy column views, binary form and
// pickling), the module function merge_partials, and the Evaluator.partial method.
// The work is the core's (tallyframe/partial.hpp), done with the lock released.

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
#include "lib/types.hpp"
#include "tallyframe/partial.hpp"

namespace tallyframe::py {

using PartialObject = Instance<PartialEvaluation>;

// Wraps the core's per-shard evaluation result as a Python object and reduces several such objects
// to the final arrays. A part enters from an evaluator or from bytes, and new_partial moves it
// into an instance. From then on it is only read: getters expose its vectors in place, to_bytes
// and __reduce__ serialize it, and merge_partials_function passes pointers to many parts to the
// core. Both the views and the calls that run without the interpreter lock depend on the state not
// changing after construction.
PyTypeObject* partial_type();

namespace {

// The cast checks nothing, so self must already be known to be a PartialEvaluation. For getters
// and methods Python's descriptors check it; merge_partials_function gets there through
// to_partial_ref.
const PartialEvaluation& part_of(PyObject* self) {
  return *reinterpret_cast<PartialObject*>(self)->state;
}

// Array views point straight into the vectors of this heap object, so it must neither be replaced
// nor have its vectors resized once an instance holds it.
PyObject* new_partial(PartialEvaluation&& part) {
  return new_instance(partial_type(), new PartialEvaluation(std::move(part)));
}

// A read-only array over a column of the part; the part stays alive as its base.
template <class T>
PyObject* column_view(PyObject* self, const std::vector<T>& values,
                      std::initializer_list<npy_intp> shape) {
  // The PyArray names below go through NumPy's C API table, which has to be loaded before the
  // first of them is used.
  ensure_numpy();
  // data() of an empty vector may be null, and NumPy takes a null data pointer as a request to
  // allocate memory of its own. The address of this element keeps an empty column on the same path
  // as the others; with a zero extent it is not read.
  static T empty{};
  // There is room for two axes and the loop does not check, so a caller may pass one or two
  // extents. Their product must equal values.size(), since NumPy is not told the vector's length.
  npy_intp dims[2];
  int nd = 0;
  for (npy_intp d : shape) dims[nd++] = d;
  // NumPy takes a mutable pointer, hence the const_cast. The flags argument of 0 below leaves the
  // writeable flag off, which is what keeps Python code from changing the const column; the null
  // strides mean packed rows in C order.
  void* data = values.empty() ? &empty : const_cast<T*>(values.data());
  PyArray_Descr* descr = PyArray_DescrFromType(kTypeNumber<T>);  // reference stolen below
  Ref array =
      Ref::steal(PyArray_NewFromDescr(&PyArray_Type, descr, nd, dims, nullptr, data, 0, nullptr));
  // PyArray_SetBaseObject steals the reference it is given, so a new one to self is made for it.
  // Without this base the array would dangle as soon as the part was freed.
  check_status(
      PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), Py_NewRef(self)));
  return array.release();
}

// NumPy extents and the "n" format of Py_BuildValue are signed. The explicit cast also lets a size
// stand in a braced shape, where an implicit conversion from size_t would be a narrowing error.
npy_intp n(size_t value) { return static_cast<npy_intp>(value); }

// ---- Attributes

PyObject* get_counts(PyObject* self, void*) {
  return guarded([&] {
    const PartialEvaluation& p = part_of(self);
    // K comes from category_slots, not from the length of a parameter list as the other four do.
    // With 10 IoU thresholds, 101 recall thresholds, 80 slots, 4 area ranges and 3 detection caps
    // the list is [10, 101, 80, 4, 3].
    return Py_BuildValue("[nnnnn]", n(p.params.iou_thrs.size()), n(p.params.rec_thrs.size()),
                         n(p.category_slots), n(p.params.area_rng.size()),
                         n(p.params.max_dets.size()));
  });
}
PyObject* get_iou_type(PyObject* self, void*) {
  return guarded(
      [&] { return PyUnicode_FromString(iou_type_traits(part_of(self).params.iou_type).name); });
}
PyObject* get_image_count(PyObject* self, void*) {
  return guarded([&] { return PyLong_FromUnsignedLongLong(part_of(self).image_count); });
}
PyObject* get_fingerprint(PyObject* self, void*) {
  // The unsigned conversion matters: a hash with its top bit set would turn negative through a
  // signed one. The same holds for gt_digest.
  return guarded([&] { return PyLong_FromUnsignedLongLong(part_of(self).fingerprint); });
}
PyObject* get_gt_digest(PyObject* self, void*) {
  return guarded([&] { return PyLong_FromUnsignedLongLong(part_of(self).gt_digest); });
}
PyObject* get_image_ids(PyObject* self, void*) {
  return guarded([&] {
    const PartialEvaluation& p = part_of(self);
    return column_view(self, p.image_ids, {n(p.image_ids.size())});
  });
}
PyObject* get_gt_counts(PyObject* self, void*) {
  return guarded([&] {
    const PartialEvaluation& p = part_of(self);
    // The vector is flat with the area range running fastest: with A = 4, slot 2 and area 1 are
    // element 2*4 + 1 = 9.
    return column_view(self, p.gt_counts, {n(p.category_slots), n(p.params.area_rng.size())});
  });
}
PyObject* get_group_slot(PyObject* self, void*) {
  return guarded([&] {
    const PartialEvaluation& p = part_of(self);
    return column_view(self, p.group_slot, {n(p.group_slot.size())});
  });
}
PyObject* get_group_image(PyObject* self, void*) {
  return guarded([&] {
    const PartialEvaluation& p = part_of(self);
    return column_view(self, p.group_image, {n(p.group_image.size())});
  });
}
PyObject* get_group_detections(PyObject* self, void*) {
  return guarded([&] {
    const PartialEvaluation& p = part_of(self);
    // This column, group_slot and group_image run in parallel, one entry per group. Summing it
    // gives each group's place in scores: for [2, 3, 1], group 1 owns rows 2 to 4 and group 2 owns
    // row 5.
    return column_view(self, p.group_detections, {n(p.group_detections.size())});
  });
}
PyObject* get_scores(PyObject* self, void*) {
  return guarded([&] {
    const PartialEvaluation& p = part_of(self);
    return column_view(self, p.scores, {n(p.scores.size())});
  });
}
PyObject* get_matched(PyObject* self, void*) {
  return guarded([&] {
    const PartialEvaluation& p = part_of(self);
    // One row of packed bits per entry of scores, so the first extent is taken from there. With A
    // = 4 and T = 10 a row has 40 bits in 5 bytes; area 2 and threshold 3 are bit 2*10 + 3 = 23,
    // which is bit 7 of byte 2.
    return column_view(self, p.matched, {n(p.scores.size()), n(p.verdict_bytes)});
  });
}
PyObject* get_tied_detections(PyObject* self, void*) {
  return guarded([&] {
    const PartialEvaluation& p = part_of(self);
    // The counts are not a column of the part but are computed anew at each access. Their vector
    // is a temporary, so it is handed over to the array instead of being viewed through
    // column_view.
    return array_from_vector(partial_tied_detections(p), {n(p.category_slots)});
  });
}
PyObject* get_ignored(PyObject* self, void*) {
  return guarded([&] {
    const PartialEvaluation& p = part_of(self);
    // Has the same row and bit layout as matched, so one index computation serves both arrays.
    return column_view(self, p.ignored, {n(p.scores.size()), n(p.verdict_bytes)});
  });
}

// The null after each getter is the missing setter, which makes assignment raise AttributeError.
// The all-null row ends the table.
PyGetSetDef partial_getset[] = {
    {"counts", get_counts, nullptr, PyDoc_STR("[T, R, K, A, M], as run() reports them."), nullptr},
    {"tied_detections", get_tied_detections, nullptr,
     PyDoc_STR("K counts: the kept detections of each category slot whose score equals\n"
               "another kept detection's in the slot (NaNs tie with each other)."),
     nullptr},
    {"iou_type", get_iou_type, nullptr,
     PyDoc_STR("\"segm\", \"bbox\", \"keypoints\" or \"boundary\"."), nullptr},
    {"image_count", get_image_count, nullptr, PyDoc_STR("Length of the evaluator's img_ids."),
     nullptr},
    {"fingerprint", get_fingerprint, nullptr,
     PyDoc_STR("64-bit hash of the parameters; parts merge only when it is equal."), nullptr},
    {"gt_digest", get_gt_digest, nullptr,
     PyDoc_STR("64-bit hash of the ground truth that matching reads (annotations, flags,\n"
               "areas, boxes, masks and image sizes, keypoints); parts merge only when it\n"
               "is equal."),
     nullptr},
    {"image_ids", get_image_ids, nullptr, PyDoc_STR("Ids of the covered images, in img_ids order."),
     nullptr},
    {"gt_counts", get_gt_counts, nullptr,
     PyDoc_STR("(K, A) uint64: non-ignored ground truths of the whole ground truth."), nullptr},
    {"group_slot", get_group_slot, nullptr,
     PyDoc_STR("Category slot of each (slot, image) group with kept detections."), nullptr},
    {"group_image", get_group_image, nullptr,
     PyDoc_STR("Position in img_ids of each group's image."), nullptr},
    {"group_detections", get_group_detections, nullptr,
     PyDoc_STR("Kept detections of each group (at most the detection cap)."), nullptr},
    {"scores", get_scores, nullptr,
     PyDoc_STR("Scores of the kept detections, group after group, best first."), nullptr},
    {"matched", get_matched, nullptr,
     PyDoc_STR("(N, ceil(A*T/8)) uint8: bit a*T + t, least significant first, is set when\n"
               "the detection matched a ground truth at area range a and threshold t."),
     nullptr},
    {"ignored", get_ignored, nullptr,
     PyDoc_STR("(N, ceil(A*T/8)) uint8: as matched, for the detection being ignored."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- Methods

PyObject* bytes_of(const PartialEvaluation& part) {
  // The lock can be released because the part does not change and the caller holds a reference to
  // its object. The bytes object is created only after the lock is back, as every Python
  // allocation needs it.
  const std::vector<uint8_t> bytes = without_gil([&] { return partial_to_bytes(part); });
  // This copies, so for a moment the serialized form exists twice in memory.
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                   static_cast<Py_ssize_t>(bytes.size()));
}

PyObject* to_bytes(PyObject* self, PyObject*) {
  return guarded([&] { return bytes_of(part_of(self)); });
}

constexpr Parameter kFromBytesParams[] = {{"data"}};
// from_bytes sits in the type's own method table and not in a Function object, so its signature
// for argument parsing is declared by itself.
const Signature kFromBytesSignature{"from_bytes", "PartialEvaluation", kFromBytesParams};

// The ignored first argument is the class, since the table marks this as a class method. The
// result is the same whichever way it is called, as the type has no subclasses.
PyObject* from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    const Arguments arguments(kFromBytesSignature, args, nargs, kwnames);
    Py_buffer view;
    // PyBUF_SIMPLE asks for one contiguous run of bytes; an exporter that can't give that fails
    // here, before there is anything to release.
    check_status(PyObject_GetBuffer(arguments[0], &view, PyBUF_SIMPLE));
    // Declared only after the buffer was acquired, so it releases exactly what was taken, also
    // when parsing throws. It runs after without_gil has returned, because PyBuffer_Release needs
    // the lock.
    struct Release {
      Py_buffer* view;
      ~Release() { PyBuffer_Release(view); }
    } release{&view};
    const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(view.buf),
                                         static_cast<size_t>(view.len));
    // The span borrows the caller's memory and is valid only until the guard runs; the part's
    // columns are vectors of its own, so the part may outlive it.
    PartialEvaluation part = without_gil([&] { return partial_from_bytes(bytes); });
    return new_partial(std::move(part));
  });
}

PyObject* reduce(PyObject* self, PyObject*) {
  return guarded([&] {
    // Looked up on the type, this is the class method already bound to its class, so unpickling
    // calls it with the data alone and needs no instance first.
    Ref constructor = Ref::steal(
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "from_bytes"));
    Ref data = Ref::steal(bytes_of(part_of(self)));
    // The inner parentheses build the one-element argument tuple that pickle expects. "O" takes
    // references of its own, so both Refs still drop theirs.
    return Py_BuildValue("(O(O))", constructor.get(), data.get());
  });
}

PyObject* repr(PyObject* self) {
  return guarded([&] {
    const PartialEvaluation& p = part_of(self);
    // Covered images are set against the evaluator's full list, for example
    // PartialEvaluation(iou_type='bbox', images=3 of 10, groups=7, detections=25).
    const std::string text =
        std::string("PartialEvaluation(iou_type='") + iou_type_traits(p.params.iou_type).name +
        "', images=" + std::to_string(p.image_ids.size()) + " of " + std::to_string(p.image_count) +
        ", groups=" + std::to_string(p.group_slot.size()) +
        ", detections=" + std::to_string(p.scores.size()) + ")";
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

// Python cuts the first line, up to the "--" and the blank line, out of the docstring and offers
// it as the text signature that inspect and help() read. That layout has to survive edits.
constexpr const char kToBytesDoc[] =
    "to_bytes($self)\n--\n\n"
    "The versioned binary form: a 32-byte header (magic, format version, length,\n"
    "checksum) and the columns, little-endian. About 8 + 2*ceil(A*T/8) bytes per\n"
    "kept detection.";
constexpr const char kFromBytesDoc[] =
    "from_bytes($type, data)\n--\n\n"
    "A PartialEvaluation from the bytes of to_bytes (any bytes-like object). Raises\n"
    "ValueError for a foreign, truncated or damaged buffer and for one written in a\n"
    "newer format version.";
constexpr const char kReduceDoc[] = "__reduce__($self)\n--\n\nPickles through to_bytes.";

// The flags must match the C signatures, because the cast of from_bytes hides its real type from
// the compiler. METH_FASTCALL with METH_KEYWORDS stands for the form with an argument array, a
// count and keyword names.
PyMethodDef partial_methods[] = {
    {"to_bytes", to_bytes, METH_NOARGS, kToBytesDoc},
    {"from_bytes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(from_bytes)),
     METH_FASTCALL | METH_KEYWORDS | METH_CLASS, kFromBytesDoc},
    {"__reduce__", reduce, METH_NOARGS, kReduceDoc},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char kPartialDoc[] =
    "One shard's share of an evaluation split across processes, from\n"
    "Evaluator.partial() or PartialEvaluation.from_bytes(); merge_partials() reduces\n"
    "a list of them to the arrays of run().\n\n"
    "Immutable: the columns are read-only NumPy arrays over the object's own memory.\n"
    "Pickles through its binary form (to_bytes).";

// ---- merge_partials

constexpr Parameter kMergeParams[] = {
    {"parts"}, {"duplicates", "'identical'"}, {"ties", "'input'"}};

// Declared early because the two need each other: the Function object below stores this address,
// and the body reads its signature from that object.
PyObject* merge_partials_function(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames);

}  // namespace

// The order in kMergeParams fixes the indices 0, 1 and 2 used in the body. The defaults written
// there are text; the values that take effect are in the convert_or calls, so the two must be
// changed together.
const Function kMergePartialsFunction{
    {"merge_partials", nullptr, kMergeParams},
    "The arrays of Evaluator.run() (\"counts\", \"precision\", \"recall\", \"scores\") over the\n"
    "images of all parts, equal element by element to one run over all images.\n\n"
    "Parts must come from evaluators with the same parameters and the same (full)\n"
    "ground truth. Images no part covers count with their ground truth. An image that\n"
    "several parts cover counts once, from the first part in `parts` that covers it.\n"
    "With duplicates='identical' every copy must be identical (differing copies raise\n"
    "ValueError naming the image); with duplicates='first' the first copy counts\n"
    "whatever the others hold (for repeats that were computed again, not copied).\n\n"
    "`ties` orders detections of equal score within each cell: 'input' is the\n"
    "protocol's order (earlier images first, then the rank within the image);\n"
    "'hits_first' and 'hits_last' put each tied run's true positives first or last,\n"
    "which gives the largest and the smallest precision every cell can take under\n"
    "an order of the ties, with the matches as they are.",
    merge_partials_function};

namespace {

Ref to_partial_ref(PyObject* obj) {
  // part_of casts blindly later, so this check is what guards it. Comparing exact types loses
  // nothing, since the type can't be subclassed.
  if (Py_TYPE(obj) != partial_type()) {
    not_convertible(obj, "PartialEvaluation");
  }
  return Ref::borrow(obj);
}

Duplicates to_duplicates(PyObject* obj) {
  if (PyUnicode_Check(obj)) {
    // The match is exact and case-sensitive. A str that matches neither spelling and an object of
    // another type both fall through to the error.
    if (PyUnicode_CompareWithASCIIString(obj, "identical") == 0) return Duplicates::kIdentical;
    if (PyUnicode_CompareWithASCIIString(obj, "first") == 0) return Duplicates::kFirst;
  }
  // repr keeps the quotes of a string, so the message tells 'None' from None.
  Ref text = Ref::steal(PyObject_Repr(obj));
  raise(PyExc_ValueError, std::string("duplicates must be 'identical' or 'first', not ") +
                              PyUnicode_AsUTF8(text.get()));
}

TieOrder to_tie_order(PyObject* obj) {
  if (PyUnicode_Check(obj)) {
    // Each spelling maps to one order of the core's enum; a new order needs a line here, a place
    // in the error text and one in the docstring.
    if (PyUnicode_CompareWithASCIIString(obj, "input") == 0) return TieOrder::kInput;
    if (PyUnicode_CompareWithASCIIString(obj, "hits_first") == 0) return TieOrder::kHitsFirst;
    if (PyUnicode_CompareWithASCIIString(obj, "hits_last") == 0) return TieOrder::kHitsLast;
  }
  Ref text = Ref::steal(PyObject_Repr(obj));
  raise(PyExc_ValueError, std::string("ties must be 'input', 'hits_first' or 'hits_last', not ") +
                              PyUnicode_AsUTF8(text.get()));
}

PyObject* merge_partials_function(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return guarded([&] {
    const Arguments arguments(kMergePartialsFunction.signature, args, nargs, kwnames);
    // The references keep the (immutable) parts alive while the lock is released.
    const std::vector<Ref> held =
        arguments.convert(0, [](PyObject* obj) { return to_sequence<Ref>(obj, to_partial_ref); });
    const Duplicates duplicates = arguments.convert_or(1, Duplicates::kIdentical, to_duplicates);
    const TieOrder ties = arguments.convert_or(2, TieOrder::kInput, to_tie_order);
    // Plain pointers into the objects that `held` owns. The caller's order is kept, because with
    // duplicates='first' it decides which copy of an image counts.
    std::vector<const PartialEvaluation*> parts;
    parts.reserve(held.size());
    for (const Ref& ref : held) parts.push_back(&part_of(ref.get()));
    // The pointers were collected beforehand, so the work touches no Python object. The second
    // argument compares an estimate of the work with a threshold, to tell long merges from short
    // ones.
    RunResult result = interruptible([&] { return merge_partials(parts, duplicates, ties); },
                                     partial_merge_work(parts) >= kLongRunningWork);

    // Recall has no R axis, unlike the other two arrays. With 10, 101, 80, 4 and 3 for T, R, K, A
    // and M, precision holds 969600 values and recall 9600.
    const auto T = n(result.T), R = n(result.R), K = n(result.K), A = n(result.A), M = n(result.M);
    Ref dict = Ref::steal(PyDict_New());
    // Takes over the new reference in `value`: the dict adds a reference of its own, and `owned`
    // drops the first one, also when the insertion fails.
    auto set = [&](const char* key, PyObject* value) {
      Ref owned = Ref::steal(value);
      check_status(PyDict_SetItemString(dict.get(), key, owned.get()));
    };
    set("counts", Py_BuildValue("[nnnnn]", T, R, K, A, M));
    set("precision", array_from_vector(std::move(result.precision), {T, R, K, A, M}));
    set("recall", array_from_vector(std::move(result.recall), {T, K, A, M}));
    set("scores", array_from_vector(std::move(result.scores), {T, R, K, A, M}));
    return dict.release();
  });
}

// ---- Evaluator.partial

constexpr Parameter kPartialParams[] = {{"img_ids", "None"}};

PyObject* partial_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return guarded([&] {
    const Arguments arguments(kEvaluatorPartialMethod.signature, args, nargs, kwnames);
    auto* evaluator = reinterpret_cast<EvaluatorObject*>(self);
    // Taken before the state is read and kept to the end of the call, so it also spans the time in
    // which the evaluation runs with the lock released.
    SharedAccess access(evaluator->borrow);
    std::vector<int64_t> img_ids;
    // Leaving the argument out and passing None mean the same. An empty list does not: it reaches
    // the core as a pointer to an empty vector instead of a null pointer.
    const bool given = arguments.given(0) && arguments[0] != Py_None;
    if (given) img_ids = arguments.convert(0, to_i64_sequence);
    const EvaluatorState& state = *evaluator->state;
    PartialEvaluation part =
        interruptible([&] { return evaluate_partial(state, given ? &img_ids : nullptr); },
                      evaluation_work(state) >= kLongRunningWork);
    return new_partial(std::move(part));
  });
}

}  // namespace

// Defined outside the unnamed namespace because the Evaluator's method table in another source
// file refers to it.
const Function kEvaluatorPartialMethod{
    {"partial", "Evaluator", kPartialParams},
    "This evaluator's share of an evaluation split across processes, as a\n"
    "PartialEvaluation for merge_partials().\n\n"
    "Build each shard's Evaluator from the full ground truth and the full parameters\n"
    "(all img_ids and cat_ids) with that shard's detections. `img_ids` names the images\n"
    "the shard evaluated (default: the images that hold its detections); a detection on\n"
    "any other image raises ValueError. Evaluated images without detections need not be\n"
    "listed: every image counts with its ground truth in the merge.",
    partial_method};

PyTypeObject* partial_type() {
  // Made once per process (the exec step makes it first); never freed.
  static OnceValue<PyTypeObject*> type;
  return type.get([] {
    // Static because the finished type keeps pointing at the method and getset tables, which
    // therefore have to live as long as it does.
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<PartialEvaluation>)},
        {Py_tp_doc, const_cast<char*>(kPartialDoc)},
        {Py_tp_methods, partial_methods},
        {Py_tp_getset, partial_getset},
        {Py_tp_repr, reinterpret_cast<void*>(repr)},
        {0, nullptr},
    };
    // Without Py_TPFLAGS_BASETYPE Python refuses subclasses, which to_partial_ref relies on. The
    // immutable flag keeps attributes of the type itself from being reassigned.
    static PyType_Spec type_spec = {
        "tallyframe._korrel.PartialEvaluation",
        static_cast<int>(sizeof(PartialObject)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
        slots,
    };
    return create_heap_type(type_spec, false);
  });
}

namespace {
const Class kPartialClass{"PartialEvaluation", partial_type};
const Class* const kClasses[] = {&kPartialClass};
const Function* const kFunctions[] = {&kMergePartialsFunction};
}  // namespace

// Lists what this area adds to the module. Evaluator.partial is absent because it is a method and
// reaches Python through the Evaluator's table.
const Area kPartialArea{kClasses, kFunctions};

}  // namespace tallyframe::py
