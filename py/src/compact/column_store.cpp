// store_from_columns: a CompactBbox from box and mask columns held in NumPy
// arrays (a framework's tensors), no dict per box or mask; the core makes the
// store (tallyframe/column_store.hpp).
#include "tallyframe/column_store.hpp"

#include <cstdint>
#include <string>

#include "compact/compact_bbox.hpp"
#include "lib/args.hpp"
#include "lib/errors.hpp"
#include "lib/guard.hpp"
#include "lib/numpy.hpp"
#include "lib/registry.hpp"
#include "lib/types.hpp"

namespace tallyframe::py {

// Checks NumPy columns and lets the core build a compact store from them, wrapped as a
// CompactBbox. store_from_columns takes image_ids first, because its length N is what the other
// per-row columns are held to. column() checks each array and returns a raw pointer into it, and
// the pointers are gathered in a BoxColumnsIn, with an RleColumnsIn attached when masks are given.
// The core call then runs without the GIL.
extern const Function kStoreFromColumnsFunction;

namespace {

constexpr Parameter kParams[] = {
    {"image_ids"},           {"category_ids"},     {"boxes", "None"},    {"scores", "None"},
    {"areas", "None"},       {"iscrowd", "None"},  {"has_area", "None"}, {"rle_counts", "None"},
    {"rle_lengths", "None"}, {"rle_sizes", "None"}};

// A C-contiguous array of T with `rows` rows of `width` values (width 0: one axis).
template <class T>
const T* column(const Arguments& arguments, size_t i, const char* name, npy_intp rows, size_t width,
                ArrayView& view) {
  // The returned pointer leads into the array that view describes, so the caller has to keep view
  // for as long as it uses the pointer.
  view = arguments.convert(i, to_array_of<T>);
  PyArrayObject* array = view.array;
  // Width 0 demands exactly one axis, so an [N, 1] array is refused for scores; width 4 demands
  // [N, 4].
  const bool shaped = width == 0 ? PyArray_NDIM(array) == 1
                                 : PyArray_NDIM(array) == 2 &&
                                       PyArray_DIM(array, 1) == static_cast<npy_intp>(width);
  // A negative rows accepts any length. It is used for image_ids, which defines N, and for
  // rle_counts, whose length is a number of bytes.
  if (!shaped || (rows >= 0 && PyArray_DIM(array, 0) != rows)) {
    const std::string shape = width == 0 ? "[N]" : "[N, " + std::to_string(width) + "]";
    raise(PyExc_ValueError,
          std::string(name) + " must have shape " + shape + ", N the length of image_ids");
  }
  // The core reads the values as consecutive T objects, so a strided view such as a[::2] cannot be
  // passed on.
  if (!PyArray_IS_C_CONTIGUOUS(array) || !view.aligned())
    raise(PyExc_ValueError, std::string(name) + " must be a C-contiguous array");
  return reinterpret_cast<const T*>(view.data());
}

PyObject* store_from_columns(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return guarded([&] {
    const Arguments arguments(kStoreFromColumnsFunction.signature, args, nargs, kwnames);
    ensure_numpy();
    ArrayView images, categories, boxes, scores, areas, crowd, has_area, counts, lengths, sizes;
    BoxColumnsIn in;
    in.image_ids = column<int64_t>(arguments, 0, "image_ids", -1, 0, images);
    const npy_intp n = images.dim(0);
    in.count = static_cast<size_t>(n);
    in.category_ids = column<int64_t>(arguments, 1, "category_ids", n, 0, categories);
    // An argument left out and an explicit None mean the same; the pointer in the input struct is
    // then not set.
    const auto optional = [&](size_t i) { return arguments.given(i) && arguments[i] != Py_None; };
    if (optional(2)) in.boxes = column<double>(arguments, 2, "boxes", n, 4, boxes);
    if (optional(3)) in.scores = column<double>(arguments, 3, "scores", n, 0, scores);
    if (optional(4)) in.areas = column<double>(arguments, 4, "areas", n, 0, areas);
    if (optional(5)) in.iscrowd = column<uint8_t>(arguments, 5, "iscrowd", n, 0, crowd);
    if (optional(6)) in.has_area = column<uint8_t>(arguments, 6, "has_area", n, 0, has_area);
    // Counts how many of the three mask columns are given: 0 is a store without masks, 3 one with
    // masks, and 1 or 2 an error.
    const int masks = int{optional(7)} + int{optional(8)} + int{optional(9)};
    if (masks != 0 && masks != 3)
      raise(PyExc_ValueError, "rle_counts, rle_lengths and rle_sizes go together");
    // Declared outside the if because in.masks points to it until the core call below has
    // returned.
    RleColumnsIn rles;
    if (masks == 3) {
      rles.bytes =
          reinterpret_cast<const char*>(column<uint8_t>(arguments, 7, "rle_counts", -1, 0, counts));
      rles.byte_count = static_cast<size_t>(counts.dim(0));
      // One length per row, while the strings themselves lie end to end in rle_counts; N ties the
      // two together.
      rles.lengths = column<int64_t>(arguments, 8, "rle_lengths", n, 0, lengths);
      rles.sizes = column<int64_t>(arguments, 9, "rle_sizes", n, 2, sizes);
      in.masks = &rles;
    }
    // Fetched before the store is allocated, so a failure to make the type leaves no store behind.
    PyTypeObject* type = compact_bbox_type();
    // The one-argument call is the core's function, not this four-argument one of the same name.
    // It works on the raw pointers gathered above, so the GIL is not needed.
    auto* store = new CompactStore(without_gil([&] { return store_from_columns(in); }));
    return new_instance(type, store);
  });
}

}  // namespace

const Function kStoreFromColumnsFunction{
    {"store_from_columns", nullptr, kParams},
    "A CompactBbox of columns: image_ids, category_ids (int64 [N]), boxes\n"
    "(float64 [N, 4], x, y, w, h), all C-contiguous. With scores (float64 [N]) a\n"
    "store of detections; without, ground truth with the ids 1..N, areas (float64\n"
    "[N]; has_area, uint8 [N], 0 where not given) and iscrowd (uint8 [N]).\n"
    "Masks: rle_counts (uint8 [M], the compressed counts strings end to end),\n"
    "rle_lengths (int64 [N], each string's length) and rle_sizes (int64 [N, 2],\n"
    "height, width); a ground truth without a given area takes its mask's, a\n"
    "detection its mask's area, and its box when boxes is None. Without masks the\n"
    "store evaluates bbox only; it never carries keypoints.",
    store_from_columns};

const Area kColumnStoreArea{{}, kFunctionTable<&kStoreFromColumnsFunction>};

}  // namespace tallyframe::py
