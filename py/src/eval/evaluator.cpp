// The Evaluator class and its constructor: argument conversion, the borrowing of
// CompactBbox stores, the reading of lists of dicts with the mask pipeline beside
// the reader. The stores are read, and the immutable EvaluatorState assembled, in
// core (tallyframe/store_read.hpp).
#include "eval/evaluator.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "compact/compact_bbox.hpp"
#include "compact/lvis_selection.hpp"
#include "lib/args.hpp"
#include "lib/errors.hpp"
#include "lib/guard.hpp"
#include "lib/interrupt.hpp"
#include "lib/once.hpp"
#include "mask/boundary_rounding.hpp"
#include "track/track_results.hpp"

namespace tallyframe::py {
namespace {

constexpr Parameter kEvaluatorParams[] = {
    {"gt_anns"},
    {"dt_anns"},
    {"img_sizes"},
    {"img_ids"},
    {"cat_ids"},
    {"iou_thrs"},
    {"rec_thrs"},
    {"max_dets"},
    {"area_rng"},
    {"use_cats"},
    {"iou_type"},
    {"kpt_sigmas"},
    {"use_area", "True"},
    {"boundary_dilation", "0.02"},
    {"boundary_rounding", "'half_away'", true},
    {"angle_unit", "'degrees'", true},
    {"angle_sense", "'ccw'", true},
    {"box_area_ranges", "False", true},
};

const Signature kEvaluatorSignature{"Evaluator", nullptr, kEvaluatorParams};

constexpr const char kEvaluatorDocBody[] =
    "The evaluation engine, constructed once from prepared annotations.";

std::unordered_map<int64_t, ImageSize> to_size_lookup(PyObject* obj) {
  if (!PyDict_Check(obj)) not_convertible(obj, "PyDict");
  std::unordered_map<int64_t, ImageSize> sizes;
  sizes.reserve(static_cast<size_t>(PyDict_GET_SIZE(obj)));
  const CriticalSection still(obj);
  Py_ssize_t position = 0;
  PyObject *key, *value;
  while (PyDict_Next(obj, &position, &key, &value)) {
    Ref held_key = Ref::borrow(key);
    Ref held_value = Ref::borrow(value);
    const int64_t id = to_i64(held_key.get());
    PyObject* pair = held_value.get();
    if (!PyTuple_Check(pair)) not_convertible(pair, "PyTuple");
    if (PyTuple_GET_SIZE(pair) != 2) wrong_length("tuple", PyTuple_GET_SIZE(pair));
    const std::string image = " of image " + std::to_string(id) + " in img_sizes";
    const uint32_t height = to_u32_named(PyTuple_GET_ITEM(pair, 0), "the height" + image);
    const uint32_t width = to_u32_named(PyTuple_GET_ITEM(pair, 1), "the width" + image);
    sizes[id] = ImageSize{height, width};  // a later key with the same id wins
  }
  return sizes;
}

AreaRange to_area_range(PyObject* obj) {
  check_sequence(obj);
  const Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) throw_error_set();
  if (n != 2) wrong_length("sequence", n);
  Ref lo = Ref::steal(PySequence_GetItem(obj, 0));
  Ref hi = Ref::steal(PySequence_GetItem(obj, 1));
  return AreaRange{to_f64(lo.get()), to_f64(hi.get())};
}

std::vector<AreaRange> to_area_ranges(PyObject* obj) {
  return to_sequence<AreaRange>(obj, to_area_range);
}

std::string to_string(PyObject* obj) {
  if (!PyUnicode_Check(obj)) not_convertible(obj, "PyString");
  Py_ssize_t length = 0;
  const char* text = PyUnicode_AsUTF8AndSize(obj, &length);
  if (text == nullptr) throw_error_set();
  return std::string(text, static_cast<size_t>(length));
}

IouType parse_iou_type(const std::string& text) {
  const IouTypeTraits* row = find_iou_type(text);
  if (row == nullptr) raise(PyExc_ValueError, unknown_iou_type_message(text));
  return row->type;
}

// IOU_TYPES: the names of the iou types, in table order.
PyObject* iou_type_names() {
  const std::span<const IouTypeTraits> table = iou_type_table();
  Ref names = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(table.size())));
  for (size_t i = 0; i < table.size(); ++i) {
    Ref name = Ref::steal(PyUnicode_FromString(table[i].name));
    PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), name.release());
  }
  return names.release();
}

// A side read from a store: a CompactBbox, or an LvisSelection of some of its rows.
struct BorrowedStore {
  StoreSide side;  // side.store nullptr: the side is not a store
  BorrowFlag* borrow = nullptr;
};

BorrowedStore store_side_of(PyObject* obj) {
  if (const CompactStore* store = compact_store_of(obj))
    return {{store, nullptr}, compact_borrow_of(obj)};
  if (const LvisSelectionState* selected = lvis_selection_of(obj)) {
    PyObject* owner = selected->store_object;
    return {{compact_store_of(owner), &selected->positions}, compact_borrow_of(owner)};
  }
  return {};
}

PyObject* construct(PyTypeObject* type, const Arguments& arguments) {
  const SignalCheckpoint signals;
  auto state = std::make_unique<EvaluatorState>();
  EvalParams& params = state->params;
  Lookups lookups;

  // 1. Arguments in parameter order; the annotation sides are taken as they are.
  PyObject* gt_anns = arguments[0];
  PyObject* dt_anns = arguments[1];
  lookups.size = arguments.convert(2, to_size_lookup);
  params.img_ids = arguments.convert(3, to_i64_sequence);
  params.cat_ids = arguments.convert(4, to_i64_sequence);
  params.iou_thrs = arguments.convert(5, to_f64_sequence);
  params.rec_thrs = arguments.convert(6, to_f64_sequence);
  params.max_dets = arguments.convert(7, to_u64_sequence);
  params.area_rng = arguments.convert(8, to_area_ranges);
  params.use_cats = arguments.convert(9, to_bool);
  const std::string iou_type_text = arguments.convert(10, to_string);
  params.kpt_sigmas = arguments.convert(11, to_f64_sequence);
  params.use_area = arguments.convert_or(12, true, to_bool);
  const double boundary_dilation = arguments.convert_or(13, 0.02, to_f64);
  const BoundaryRounding boundary_rounding =
      arguments.convert_or(14, BoundaryRounding::kHalfAway, to_boundary_rounding);
  AngleConvention angles;
  angles.unit = arguments.convert_or(15, AngleUnit::kDegrees, to_angle_unit);
  angles.sense = arguments.convert_or(16, AngleSense::kCounterClockwise, to_angle_sense);
  params.box_area_ranges = arguments.convert_or(17, false, to_bool);

  // 2. The iou type and the parameters, before any look at the annotations.
  const IouType iou_type = parse_iou_type(iou_type_text);
  check_params(params);
  params.iou_type = iou_type;
  state->boundary_dilation = boundary_dilation;
  state->boundary_rounding = static_cast<uint8_t>(boundary_rounding);
  state->angle_convention = angle_convention_code(angles);
  const GeometryKind kind = geometry_of(iou_type);
  const bool masks = carries_masks(kind);

  // 3.
  lookups.image = position_lookup(params.img_ids);
  lookups.category = position_lookup(params.cat_ids);

  // 4. Classify the sides, ground truth first; a store is borrowed until return
  // and read after the lists, which it stands in for as an empty list.
  const BorrowedStore gt_side = store_side_of(gt_anns);
  const BorrowedStore dt_side = store_side_of(dt_anns);
  // Track results read into columns stand, like a store, as an empty list.
  const std::shared_ptr<const TrackTable> dt_tracks =
      kind == GeometryKind::kTracks ? track_table_of(dt_anns) : nullptr;
  std::optional<SharedAccess> gt_access, dt_access;
  if (gt_side.side.store != nullptr) gt_access.emplace(*gt_side.borrow);
  if (dt_side.side.store != nullptr) dt_access.emplace(*dt_side.borrow);
  for (PyObject* side : {gt_anns, dt_anns}) {
    if (store_side_of(side).side.store == nullptr && !PyList_Check(side) &&
        !(side == dt_anns && dt_tracks != nullptr))
      not_convertible(side, "PyList");
  }
  Ref empty_list;
  if (gt_access || dt_access || dt_tracks != nullptr) empty_list = Ref::steal(PyList_New(0));
  PyObject* gt_list = gt_access ? empty_list.get() : gt_anns;
  PyObject* dt_list = dt_access || dt_tracks != nullptr ? empty_list.get() : dt_anns;

  // 5. Columns reserved from the list lengths.
  const auto gt_length = static_cast<size_t>(PyList_GET_SIZE(gt_list));
  const auto dt_length = static_cast<size_t>(PyList_GET_SIZE(dt_list));
  reserve_columns(state->gt, gt_length, kind);
  reserve_columns(state->dt, dt_length, kind);

  // 6, 7. The pipeline runs for every iou type; only masks give it work.
  ExtractionTimings timings;
  RasterResult rasterised;
  ListKeypointRows list_keypoints;
  {
    MaskRasteriser rasteriser(kind == GeometryKind::kMasksAndBoundaries, boundary_dilation,
                              masks || kind == GeometryKind::kTracks ? gt_length + dt_length : 0,
                              timings, boundary_rounding);
    // 8. The detections are read only after the ground truth succeeded.
    std::exception_ptr read_error;
    try {
      read_annotation_list(gt_list, Side::kGroundTruth, kind, lookups, state->gt, rasteriser,
                           timings, list_keypoints.gt_missing, angles);
      read_annotation_list(dt_list, Side::kDetections, kind, lookups, state->dt, rasteriser,
                           timings, list_keypoints.dt_missing, angles);
      // 9. What is left of the open batch.
      rasteriser.send_rest();
    } catch (...) {
      read_error = std::current_exception();
    }
    // 9. Close and join in every case (a failed read stops the worker first); a
    // worker failure outranks the read error.
    try {
      if (read_error) {
        without_gil([&] { rasteriser.abandon(); });
      } else if (rasteriser.jobs_pushed() == 0) {
        // Nothing to wait for (bbox, keypoints, store sides): the worker ends at
        // once, so the lock is kept rather than handed to other threads.
        rasterised = rasteriser.finish();
      } else {
        rasterised = without_gil([&] { return rasteriser.finish(); });
      }
    } catch (...) {
      if (read_error) PyErr_Clear();
      throw;
    }
    // 10.
    if (read_error) std::rethrow_exception(read_error);
  }

  // 11. The masks to their sides.
  distribute_masks(std::move(rasterised), masks ? state->gt.rows() : 0, kind, *state);
  if (dt_tracks != nullptr) {
    without_gil([&] {
      const PresentGroups present = present_groups_of(state->gt, params.use_cats);
      read_track_detections(dt_tracks, lookups, params.use_cats, present, state->dt);
    });
  }

  // 12-15. The stores, the keypoint layout and the group indexes, in core. Only
  // bbox keeps the interpreter lock: its stores are read from the columns alone.
  StoreNotes notes;
  auto assemble = [&] {
    notes = assemble_state(*state, gt_side.side, dt_side.side, lookups, list_keypoints, timings);
  };
  if (kind == GeometryKind::kBoxes)
    assemble();
  else
    without_gil(assemble);
  warn_not_convex(Side::kGroundTruth, notes.gt_not_convex);
  warn_not_convex(Side::kDetections, notes.dt_not_convex);
  return new_instance(type, state.release());
}

PyObject* evaluator_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    // Laid out as a vectorcall: positionals, then the keyword values, with their names.
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    std::vector<PyObject*> values(static_cast<size_t>(nargs + nkw));
    for (Py_ssize_t i = 0; i < nargs; ++i)
      values[static_cast<size_t>(i)] = PyTuple_GET_ITEM(args, i);
    Ref kwnames;
    if (nkw > 0) {
      kwnames = Ref::steal(PyTuple_New(nkw));
      Py_ssize_t position = 0, k = 0;
      PyObject *key, *value;
      while (PyDict_Next(kwargs, &position, &key, &value)) {
        Py_INCREF(key);
        PyTuple_SET_ITEM(kwnames.get(), k, key);
        values[static_cast<size_t>(nargs + k)] = value;
        ++k;
      }
    }
    const Arguments arguments(kEvaluatorSignature, values.data(), nargs, kwnames.get());
    return construct(type, arguments);
  });
}

std::string& evaluator_doc() {
  static std::string doc = docstring(kEvaluatorSignature, kEvaluatorDocBody);
  return doc;
}

PyMethodDef* evaluator_methods() {
  static PyMethodDef methods[9] = {};
  if (methods[0].ml_name == nullptr) {
    methods[0] = *method_def(kEvaluatorRunMethod);
    methods[1] = *method_def(kEvaluatorTimingsMethod);
    methods[2] = *method_def(kEvaluatorPerInstanceMethod);
    methods[3] = *method_def(kEvaluatorConfigureLvisMethod);
    methods[4] = *method_def(kEvaluatorPartialMethod);
    methods[5] = *method_def(kEvaluatorVocApMethod);
    methods[6] = *method_def(kEvaluatorHonourIgnoreMethod);
    methods[7] = *method_def(kEvaluatorBootstrapMethod);
  }
  return methods;
}

// What was evaluated, at a glance: the sizes of both sides and of the grid.
PyObject* evaluator_repr(PyObject* self) {
  return guarded([&] {
    const EvaluatorState& state = *reinterpret_cast<EvaluatorObject*>(self)->state;
    const EvalParams& p = state.params;
    const std::string text = std::string("Evaluator(iou_type='") +
                             iou_type_traits(p.iou_type).name +
                             "', images=" + std::to_string(p.img_ids.size()) +
                             ", categories=" + std::to_string(p.cat_ids.size()) +
                             ", use_cats=" + (p.use_cats ? "True" : "False") +
                             ", ground_truths=" + std::to_string(state.gt.ids.size()) +
                             ", detections=" + std::to_string(state.dt.ids.size()) + ")";
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

}  // namespace

PyTypeObject* evaluator_type() {
  // Made once per process (the exec step makes it first); never freed.
  static OnceValue<PyTypeObject*> type;
  return type.get([] {
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(evaluator_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<EvaluatorState>)},
        {Py_tp_doc, const_cast<char*>(evaluator_doc().c_str())},
        {Py_tp_methods, evaluator_methods()},
        {Py_tp_repr, reinterpret_cast<void*>(evaluator_repr)},
        {0, nullptr},
    };
    static PyType_Spec type_spec = {
        "tallyframe._korrel.Evaluator",
        static_cast<int>(sizeof(EvaluatorObject)),
        0,
        Py_TPFLAGS_DEFAULT,
        slots,
    };
    return create_heap_type(type_spec, true);
  });
}

const Class kEvaluatorClass{"Evaluator", evaluator_type};

namespace {
const Constant kIouTypesConstant{"IOU_TYPES", iou_type_names};
}  // namespace

const Area kEvaluatorArea{kClassTable<&kEvaluatorClass>, {}, kConstantTable<&kIouTypesConstant>};

}  // namespace tallyframe::py
