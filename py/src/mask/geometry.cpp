// merge, area, toBbox, iou, frBbox, frPoly, frUncompressedRLE, frPyObjects and
// toBoundary: the COCO mask API over the RLE kernels. All run on the calling
// thread with the interpreter lock held.
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "lib/guard.hpp"
#include "lib/numpy.hpp"
#include "lib/registry.hpp"
#include "mask/boundary_rounding.hpp"
#include "mask/rle_dict.hpp"
#include "tallyframe/boundary.hpp"
#include "tallyframe/iou.hpp"
#include "tallyframe/raster.hpp"

namespace tallyframe::py {

// These declarations let each implementation below parse its arguments by the signature in its own
// Function, which can only be defined after the implementation it points to.
extern const Function kMergeFunction;
extern const Function kAreaFunction;
extern const Function kToBboxFunction;
extern const Function kIouFunction;
extern const Function kFrBboxFunction;
extern const Function kFrPolyFunction;
extern const Function kFrUncompressedRLEFunction;
extern const Function kFrPyObjectsFunction;
extern const Function kToBoundaryFunction;
namespace {

constexpr Parameter kMergeParams[] = {{"rle_objs"}, {"intersect", "0"}};
// Shared by area and toBbox, which take the same single argument.
constexpr Parameter kRleObjsParams[] = {{"rle_objs"}};
constexpr Parameter kIouParams[] = {{"dt"}, {"gt"}, {"iscrowd"}};
constexpr Parameter kFrBboxParams[] = {{"bb"}, {"h"}, {"w"}};
constexpr Parameter kFrPolyParams[] = {{"poly"}, {"h"}, {"w"}};
constexpr Parameter kFrUncompressedParams[] = {{"uc"}, {"_h"}, {"_w"}};
constexpr Parameter kFrPyObjectsParams[] = {{"obj"}, {"h"}, {"w"}};
constexpr Parameter kToBoundaryParams[] = {
    {"rle_objs"}, {"dilation_ratio", "0.02"}, {"rounding", "'half_away'", true}};

const char kNdarrayShape[] =
    "numpy ndarray input is only for *bounding boxes* and should have Nx4 dimension";
const char kListForms[] = "list input can be bounding box (Nx4) or RLEs ([RLE])";

// All items of an iterable, collected before any is interpreted.
std::vector<Ref> collect_items(PyObject* obj) {
  Ref iterator = Ref::steal(PyObject_GetIter(obj));
  // The hint only sizes the reservation: an object that offers none gives 0, while a failing
  // length method gives -1 with an exception set.
  const Py_ssize_t hint = PyObject_LengthHint(obj, 0);
  if (hint < 0) throw_error_set();
  std::vector<Ref> items;
  items.reserve(static_cast<size_t>(hint));
  while (PyObject* item = PyIter_Next(iterator.get())) items.push_back(Ref::steal(item));
  // PyIter_Next returns NULL both at the end and on failure, and only the error indicator tells
  // them apart.
  if (PyErr_Occurred()) throw_error_set();
  return items;
}

// A sequence of f64 as to_f64_sequence, reading exact lists and tuples by index
// (the same elements in the same order, without an iterator per polygon).
std::vector<double> f64_sequence(PyObject* obj) {
  // Exact types only, since a subclass may define its own iteration, which reading by index would
  // bypass.
  const bool list = PyList_CheckExact(obj);
  if (!list && !PyTuple_CheckExact(obj)) return to_f64_sequence(obj);
  std::vector<double> out;
  const CriticalSection still(obj);  // a list's items are read in place
  out.reserve(static_cast<size_t>(Py_SIZE(obj)));
  // The size is re-read each step: an element's __float__ may change a list.
  for (Py_ssize_t i = 0; i < Py_SIZE(obj); ++i) {
    PyObject* item = list ? PyList_GET_ITEM(obj, i) : PyTuple_GET_ITEM(obj, i);
    // An exact float is read without running Python code, so the borrowed item cannot disappear
    // here.
    if (PyFloat_CheckExact(item)) {
      out.push_back(PyFloat_AS_DOUBLE(item));
    } else {
      // Converting another object may run its __float__, which could remove the item from the
      // list; the extra reference keeps it alive until the conversion ends.
      Ref held = Ref::borrow(item);
      out.push_back(to_f64(held.get()));
    }
  }
  return out;
}

// The boxes-or-masks form of iou, frBbox and frPyObjects.
struct RleInput {
  // Tells which of the two vectors is filled. Empty input leaves it false with no boxes, so a
  // caller must test size() before it compares the forms of two inputs.
  bool is_rles = false;
  std::vector<Bbox> boxes;
  std::vector<Rle> rles;

  size_t size() const { return is_rles ? rles.size() : boxes.size(); }
};

// Reads an (N, 4) array into boxes, one per row. N may be 0, which gives an empty input, but the
// second dimension must be exactly 4.
RleInput boxes_from_array(PyObject* obj) {
  const ArrayView view = to_array_of<double>(obj);
  if (view.ndim() != 2 || view.dim(1) != 4) raise(PyExc_ValueError, kNdarrayShape);
  RleInput input;
  const npy_intp n = view.dim(0);
  input.boxes.resize(static_cast<size_t>(n));
  for (npy_intp i = 0; i < n; ++i) {
    double row[4];
    for (int j = 0; j < 4; ++j) {
      // The strides are in bytes and need not match a packed array, so each element is located on
      // its own; memcpy also copes with an address that is not aligned for a double.
      std::memcpy(&row[j], view.data() + i * view.stride(0) + j * view.stride(1), sizeof(double));
    }
    input.boxes[static_cast<size_t>(i)] = {row[0], row[1], row[2], row[3]};
  }
  return input;
}

// The first item decides the form of the whole list: after a leading dict every item is read as an
// RLE, otherwise every item must be a sequence of four numbers. A mixed list therefore fails at
// the first item that does not fit.
RleInput rle_input_from_items(const std::vector<Ref>& items) {
  RleInput input;
  if (items.empty()) return input;
  if (PyDict_Check(items[0].get())) {
    input.is_rles = true;
    input.rles.reserve(items.size());
    for (const Ref& item : items) input.rles.push_back(rle_from_dict(item.get()));
    return input;
  }
  input.boxes.reserve(items.size());
  for (const Ref& item : items) {
    std::vector<double> box;
    try {
      box = f64_sequence(item.get());
    } catch (const PyErrorSet&) {
      PyErr_Clear();  // the form is wrong, not the number: one message for both
      raise(PyExc_ValueError, kListForms);
    }
    // A readable sequence of the wrong length, such as three numbers, gets the same message as an
    // unreadable one.
    if (box.size() != 4) raise(PyExc_ValueError, kListForms);
    input.boxes.push_back({box[0], box[1], box[2], box[3]});
  }
  return input;
}

// A float64 array is read through its strides; other input is iterated, with its items held as
// strong references before the first is examined.
RleInput rle_input_from_python(PyObject* obj) {
  if (is_array_of(obj, NPY_FLOAT64)) return boxes_from_array(obj);
  return rle_input_from_items(collect_items(obj));
}

// Makes one RLE dict per box, in input order. The size is checked once for all of them, even when
// there are no boxes, and one workspace serves the whole loop.
PyObject* masks_from_boxes(const std::vector<Bbox>& boxes, uint32_t h, uint32_t w) {
  check_mask_size(h, w);
  RasterWorkspace workspace;
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(boxes.size())));
  for (size_t i = 0; i < boxes.size(); ++i) {
    // PyList_SET_ITEM takes over the dict's reference, so nothing is released here.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    rle_to_dict(rle_from_bbox(boxes[i], h, w, workspace)));
  }
  return list.release();
}

// An empty list passes this test, as it counts as boxes, and yields an empty list of masks.
PyObject* fr_bbox_of(const RleInput& input, uint32_t h, uint32_t w) {
  if (input.is_rles) raise(PyExc_TypeError, "expected bounding boxes");
  return masks_from_boxes(input.boxes, h, w);
}

// One RLE dict per polygon. A reused workspace gives the same masks as a fresh one.
PyObject* fr_poly_of(const std::vector<Ref>& polygons, uint32_t h, uint32_t w) {
  check_mask_size(h, w);
  RasterWorkspace workspace;
  Rle rle;
  // This list starts empty and grows. PyList_Append takes a reference of its own, so the Ref
  // around each dict must drop the one it holds.
  Ref list = Ref::steal(PyList_New(0));
  for (const Ref& polygon : polygons) {
    const std::vector<double> coordinates = f64_sequence(polygon.get());
    rle_from_polygon_into(coordinates, h, w, workspace, rle);
    Ref dict = Ref::steal(rle_to_dict(rle));
    check_status(PyList_Append(list.get(), dict.get()));
  }
  return list.release();
}

// An uncompressed RLE dict: "size" as u64 values, "counts" as u32 values, each
// checked in this order. Compressed counts (a str or bytes-like object) are
// refused rather than read as run lengths.
PyObject* compress_uncompressed(PyObject* item) {
  if (!PyDict_Check(item)) raise(PyExc_TypeError, "expected uncompressed RLE dicts");
  // The strong reference keeps the value alive while the conversion below may run Python code that
  // changes the dict.
  const Ref size = dict_item(item, size_key());
  if (!size) raise(PyExc_ValueError, "RLE dict is missing 'size'");
  const std::vector<uint64_t> hw = to_u64_sequence(size.get());
  const Ref counts_object = dict_item(item, counts_key());
  PyObject* counts = counts_object.get();
  if (counts == nullptr) raise(PyExc_ValueError, "RLE dict is missing 'counts'");
  std::span<const char> text;
  std::string storage;
  if (PyUnicode_Check(counts) || byte_counts_text(counts, text, storage)) {
    raise(PyExc_ValueError,
          "uncompressed RLE 'counts' must be a list of ints, not a counts string");
  }
  // The runs are converted before the length of size is checked, so when both are bad the error
  // about the counts is the one raised.
  std::vector<uint32_t> runs = to_u32_sequence(counts);
  if (hw.size() < 2) raise(PyExc_ValueError, "RLE 'size' must be [h, w]");
  // Must precede the casts to uint32_t, which would silently turn 2**32 + 5 into 5.
  check_mask_size(hw[0], hw[1]);
  return rle_to_dict(
      Rle{std::move(runs), static_cast<uint32_t>(hw[0]), static_cast<uint32_t>(hw[1])});
}

// Each dict is compressed with the size it carries, so the results in one list may differ in
// height and width.
PyObject* fr_uncompressed_of(const std::vector<Ref>& items) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (size_t i = 0; i < items.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), compress_uncompressed(items[i].get()));
  }
  return list.release();
}

// PyDict_Contains answers 1, 0 or -1; check_status turns the -1 into PyErrorSet before the answer
// is used as a truth value. The second lookup is skipped when counts is missing.
bool has_counts_and_size(PyObject* dict) {
  const int counts = PyDict_Contains(dict, counts_key());
  check_status(counts);
  if (!counts) return false;
  const int size = PyDict_Contains(dict, size_key());
  check_status(size);
  return size != 0;
}

// Tries up to three routes and returns the first result: the union shortcut, the shortcut for
// either operation, then the general one, which converts all items to Rle values and merges those.
// A null from a shortcut means that the next route is tried.
PyObject* merge(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    const Arguments arguments(kMergeFunction.signature, args, nargs, kwnames);
    // Any nonzero value selects intersection, so 2 and -1 act like 1. Left out, it is 0, a union.
    const int64_t intersect = arguments.convert_or(1, int64_t{0}, to_i64);
    if (intersect == 0) {
      if (PyObject* merged = union_many_compressed(arguments[0])) return merged;
    }
    if (PyObject* merged = merge_few_compressed(arguments[0], intersect != 0)) return merged;
    const std::vector<Rle> masks = rle_list_from_python(arguments[0]);
    return rle_to_dict(rle_merge(masks, intersect != 0));
  });
}

PyObject* area(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    const Arguments arguments(kAreaFunction.signature, args, nargs, kwnames);
    std::vector<uint32_t> areas = map_items<uint32_t>(arguments[0], rle_area_of_dict);
    // The length is taken before the vector is moved, because the order in which the call's
    // arguments are initialised is not fixed.
    const auto n = static_cast<npy_intp>(areas.size());
    return array_from_vector(std::move(areas), {n});
  });
}

// Returns an (N, 4) array of doubles with one row per mask; no masks give shape (0, 4).
PyObject* to_bbox(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    const Arguments arguments(kToBboxFunction.signature, args, nargs, kwnames);
    const std::vector<Rle> masks = rle_list_from_python(arguments[0]);
    std::vector<double> boxes(4 * masks.size());
    for (size_t i = 0; i < masks.size(); ++i) {
      const Bbox box = rle_to_bbox(masks[i]);
      // Box i occupies elements 4 * i to 4 * i + 3, so box 2 starts at element 8. The copy relies
      // on Bbox being exactly four doubles.
      std::memcpy(&boxes[4 * i], &box, sizeof box);
    }
    return array_from_vector(std::move(boxes), {static_cast<npy_intp>(masks.size()), 4});
  });
}

// Compares every dt with every gt and returns an array of shape (n_dt, n_gt). The order of the
// checks decides which error a caller sees: both inputs are read first, then iscrowd, then the
// forms and the lengths are compared.
PyObject* iou(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const Arguments arguments(kIouFunction.signature, args, nargs, kwnames);
    const RleInput dt = rle_input_from_python(arguments[0]);
    const RleInput gt = rle_input_from_python(arguments[1]);
    // Returns an empty list, not an array, and before iscrowd is looked at, so a wrong iscrowd
    // goes unreported here. It also keeps an empty input, which counts as boxes, from failing the
    // form comparison against RLEs.
    if (dt.size() == 0 || gt.size() == 0) return PyList_New(0);
    std::vector<uint8_t> crowd;
    {
      Ref iterator = Ref::steal(PyObject_GetIter(arguments[2]));
      while (PyObject* item = PyIter_Next(iterator.get())) {
        Ref owned = Ref::steal(item);
        const int64_t flag = to_i64(owned.get());
        // Checked before the narrowing cast, which would wrap 256 to 0 and make that gt an
        // ordinary one.
        if (flag < 0 || flag > 255) {
          Ref message = Ref::steal(PyUnicode_FromFormat(
              "Python integer %lld out of bounds for uint8", static_cast<long long>(flag)));
          // PyErr_SetObject takes its own reference to the message, so the Ref can release its one
          // as the exception unwinds.
          PyErr_SetObject(PyExc_OverflowError, message.get());
          throw_error_set();
        }
        crowd.push_back(static_cast<uint8_t>(flag));
      }
      if (PyErr_Occurred()) throw_error_set();
    }
    if (dt.is_rles != gt.is_rles) {
      raise(PyExc_TypeError,
            "The dt and gt should have the same data type, either RLEs, list or np.ndarray");
    }
    // There is one flag per gt, none per dt.
    if (crowd.size() != gt.size()) {
      raise(PyExc_ValueError, "iou(iscrowd=) must have the same length as gt");
    }
    const size_t n_dt = dt.size(), n_gt = gt.size();
    UninitialisedVector<double> out(n_dt * n_gt);
    if (dt.is_rles) {
      // The kernel takes pointers, which stay valid because dt and gt are const and outlive the
      // call.
      std::vector<const Rle*> dt_masks(n_dt), gt_masks(n_gt);
      for (size_t i = 0; i < n_dt; ++i) dt_masks[i] = &dt.rles[i];
      for (size_t i = 0; i < n_gt; ++i) gt_masks[i] = &gt.rles[i];
      rle_iou(dt_masks, gt_masks, crowd, 0.0, out);
    } else {
      bbox_iou(dt.boxes, gt.boxes, crowd, out);
    }
    return array_from_vector(std::move(out),
                             {static_cast<npy_intp>(n_dt), static_cast<npy_intp>(n_gt)});
  });
}

// The h and w arguments of the fr* functions.
uint32_t mask_height(PyObject* obj) { return to_u32_named(obj, "h"); }
uint32_t mask_width(PyObject* obj) { return to_u32_named(obj, "w"); }

PyObject* fr_bbox(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    const Arguments arguments(kFrBboxFunction.signature, args, nargs, kwnames);
    // The height and width are converted before the boxes are read, so a bad h or w is reported
    // ahead of a bad box.
    const uint32_t h = arguments.convert(1, mask_height);
    const uint32_t w = arguments.convert(2, mask_width);
    return fr_bbox_of(rle_input_from_python(arguments[0]), h, w);
  });
}

PyObject* fr_poly(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    const Arguments arguments(kFrPolyFunction.signature, args, nargs, kwnames);
    const uint32_t h = arguments.convert(1, mask_height);
    const uint32_t w = arguments.convert(2, mask_width);
    // Every item is taken as a flat coordinate sequence, so four numbers are a polygon here,
    // whereas frPyObjects reads them as a box.
    return fr_poly_of(collect_items(arguments[0]), h, w);
  });
}

PyObject* fr_uncompressed_rle(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return guarded([&] {
    const Arguments arguments(kFrUncompressedRLEFunction.signature, args, nargs, kwnames);
    arguments.convert(1, mask_height);  // checked, otherwise unused: each dict has its own size
    arguments.convert(2, mask_width);
    return fr_uncompressed_of(collect_items(arguments[0]));
  });
}

// Picks the conversion from the shape of the input, testing in a fixed order: float64 array,
// single dict, empty input, list of uncompressed RLE dicts, flat list of numbers, and last a list
// of sequences. For a list only the first item is examined; the chosen conversion then checks the
// others.
PyObject* fr_py_objects(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const Arguments arguments(kFrPyObjectsFunction.signature, args, nargs, kwnames);
    const uint32_t h = arguments.convert(1, mask_height);
    const uint32_t w = arguments.convert(2, mask_width);
    PyObject* obj = arguments[0];
    if (is_array_of(obj, NPY_FLOAT64)) return fr_bbox_of(boxes_from_array(obj), h, w);
    if (PyDict_Check(obj)) {
      if (!has_counts_and_size(obj)) raise(PyExc_TypeError, "input type is not supported.");
      // A single dict gives a single dict back, and its own size is used rather than h and w.
      return compress_uncompressed(obj);
    }
    const std::vector<Ref> items = collect_items(obj);
    if (items.empty()) return PyList_New(0);
    PyObject* first = items[0].get();
    if (PyDict_Check(first) && has_counts_and_size(first)) return fr_uncompressed_of(items);
    bool first_is_number = true;
    // Whether the first item is a number is found by converting it. A failure is an answer here,
    // not an error, so the Python exception must be cleared before more calls are made.
    try {
      to_f64(first);
    } catch (const PyErrorSet&) {
      PyErr_Clear();
      first_is_number = false;
    }
    if (first_is_number) {
      // One flat ring or box given directly: a single dict, not a list.
      const std::vector<double> numbers = f64_sequence(obj);
      check_mask_size(h, w);
      RasterWorkspace workspace;
      // Exactly four numbers make a box: [10, 20, 5, 5] goes to rle_from_bbox, while six numbers
      // go to the polygon code.
      if (numbers.size() == 4) {
        return rle_to_dict(
            rle_from_bbox({numbers[0], numbers[1], numbers[2], numbers[3]}, h, w, workspace));
      }
      return rle_to_dict(rle_from_polygon(numbers, h, w, workspace));
    }
    // The first item's length speaks for the whole list: 4 means boxes, and 6, for example, means
    // polygons. With boxes chosen, a later item of six numbers raises ValueError; with polygons
    // chosen, a later item of four is still drawn as a polygon.
    const Py_ssize_t length = PyObject_Length(first);
    if (length < 0) throw_error_set();
    if (length == 4) return fr_bbox_of(rle_input_from_items(items), h, w);
    return fr_poly_of(items, h, w);
  });
}

// Replaces each mask by its boundary, in input order. The ratio and the rounding are converted
// first, so an unknown rounding name is raised before any mask is read.
PyObject* to_boundary(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    const Arguments arguments(kToBoundaryFunction.signature, args, nargs, kwnames);
    const double ratio = arguments.convert_or(1, 0.02, to_f64);
    const BoundaryRounding rounding =
        arguments.convert_or(2, BoundaryRounding::kHalfAway, to_boundary_rounding);
    const std::vector<Rle> masks = rle_list_from_python(arguments[0]);
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(masks.size())));
    for (size_t i = 0; i < masks.size(); ++i) {
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                      rle_to_dict(rle_boundary(masks[i], ratio, rounding)));
    }
    return list.release();
  });
}

}  // namespace

const Function kMergeFunction{{"merge", nullptr, kMergeParams}, "", merge};
const Function kAreaFunction{{"area", nullptr, kRleObjsParams}, "", area};
const Function kToBboxFunction{{"toBbox", nullptr, kRleObjsParams}, "", to_bbox};
const Function kIouFunction{{"iou", nullptr, kIouParams}, "", iou};
const Function kFrBboxFunction{{"frBbox", nullptr, kFrBboxParams}, "", fr_bbox};
const Function kFrPolyFunction{{"frPoly", nullptr, kFrPolyParams}, "", fr_poly};
const Function kFrUncompressedRLEFunction{
    {"frUncompressedRLE", nullptr, kFrUncompressedParams}, "", fr_uncompressed_rle};
const Function kFrPyObjectsFunction{
    {"frPyObjects", nullptr, kFrPyObjectsParams}, "", fr_py_objects};
const Function kToBoundaryFunction{{"toBoundary", nullptr, kToBoundaryParams}, "", to_boundary};

// The order here is the order of registration, and so of these names in __all__. A function that
// is defined above but not listed here would not be registered by this area.
const Area kMaskGeometryArea{
    {},
    kFunctionTable<&kMergeFunction, &kAreaFunction, &kToBboxFunction, &kIouFunction,
                   &kFrBboxFunction, &kFrPolyFunction, &kFrUncompressedRLEFunction,
                   &kFrPyObjectsFunction, &kToBoundaryFunction>};

}  // namespace tallyframe::py
