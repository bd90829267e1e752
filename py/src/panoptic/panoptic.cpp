// panoptic_tally: the per-category panoptic counts of many image pairs, each side
// a PNG path or an id-map array, on the core's pool with the lock released
// (tallyframe/panoptic.hpp; PNG decoding in png/). panoptic_tally_files: the same
// from the two JSON files and the PNG folders, read natively
// (tallyframe/panoptic_files.hpp).
#include "tallyframe/panoptic.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "compact/value_builder.hpp"
#include "lib/guard.hpp"
#include "lib/numpy.hpp"
#include "lib/registry.hpp"
#include "tallyframe/error.hpp"
#include "tallyframe/file.hpp"
#include "tallyframe/panoptic_files.hpp"
#include "tallyframe/png_ids.hpp"

namespace tallyframe::py {

// Declared ahead because each handler reads its own signature from the constant, while the
// constant, defined at the end, stores the handler's address. The extern also gives these const
// objects external linkage, which a namespace-scope const lacks by default.
extern const Function kPanopticTallyFunction;
extern const Function kPanopticTallyFilesFunction;
namespace {

// The order is a contract: panoptic_tally fetches its arguments by position, 0 for gt_offsets up
// to 12 for pred_labels, so moving an entry means renumbering the convert calls.
constexpr Parameter kPanopticTallyParams[] = {
    {"gt_offsets"},   {"gt_ids"},    {"gt_categories"},   {"gt_crowd"},     {"gt_areas"},
    {"pred_offsets"}, {"pred_ids"},  {"pred_categories"}, {"category_ids"}, {"gt_sources"},
    {"pred_sources"}, {"gt_labels"}, {"pred_labels"},
};

// One side of one image: a PNG file's path, or an id map held for the call.
using Source = std::variant<std::string, ArrayView>;

// Copies the text out of the str, so the result can be read on worker threads without the lock.
// The length is passed along, so an embedded NUL does not cut the string short.
std::string to_utf8(PyObject* obj) {
  if (!PyUnicode_Check(obj)) raise(PyExc_TypeError, "expected str");
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(obj, &size);
  if (text == nullptr) throw_error_set();
  return {text, static_cast<size_t>(size)};
}

// A str is tested first and taken as a path; any other object goes through the array conversion.
// The shape and layout are checked here because load_side later passes on only a width, a height
// and a bare pointer, which describe a map only if its rows lie one after another.
Source to_source(PyObject* obj) {
  if (PyUnicode_Check(obj)) return to_utf8(obj);
  ArrayView view = to_array_of<uint32_t>(obj);
  if (view.ndim() != 2 || !PyArray_IS_C_CONTIGUOUS(view.array))
    raise(PyExc_ValueError, "an id map must be a C-contiguous 2-D uint32 array");
  return view;
}

// A typed window on the array's memory, with nothing copied: the view must outlive the span. T
// must be the element type the view was converted to, since the cast checks nothing.
template <class T>
std::span<const T> column(const ArrayView& view) {
  if (view.ndim() != 1 || !PyArray_IS_C_CONTIGUOUS(view.array))
    raise(PyExc_ValueError, "panoptic columns must be C-contiguous 1-D arrays");
  return {reinterpret_cast<const T*>(view.data()), static_cast<size_t>(view.dim(0))};
}

// `storage` is the worker thread's own buffer, kept across images: each worker
// loads and counts one pair at a time.
IdMapView load_side(const Source& source, const std::string& label,
                    std::vector<uint32_t>& storage) {
  // This runs on workers without the lock, so failures here go through fail and UserError rather
  // than a Python exception.
  if (const ArrayView* view = std::get_if<ArrayView>(&source)) {
    if (view->dim(0) > UINT32_MAX || view->dim(1) > UINT32_MAX)
      fail(ErrorKind::kValue, label + " is too large");
    // NumPy's shape is (rows, columns) while the map takes width first: an array of shape (480,
    // 640) gives width 640 and height 480.
    return {static_cast<uint32_t>(view->dim(1)), static_cast<uint32_t>(view->dim(0)),
            reinterpret_cast<const uint32_t*>(view->data())};
  }
  try {
    const PngSize size = read_png_ids(std::get<std::string>(source), storage);
    // The view points into `storage`, so it holds only until the same buffer is loaded again.
    return {size.width, size.height, storage.data()};
  } catch (UserError& error) {
    // The error is caught by reference and rethrown with a bare throw, so the edited message
    // travels on in the same exception object.
    if (error.kind != ErrorKind::kOs) error.message = label + ": " + error.message;
    throw;
  }
}

// Runs `body`; a decoding error gets the side's label in front (a file that
// cannot be read keeps its OS error, which names the path).
template <class Body>
decltype(auto) labelled(const std::function<std::string()>& label, Body&& body) {
  // The label comes as a function so that its string is built only when decoding fails.
  // decltype(auto) lets one helper serve bodies that return a value and those that return nothing,
  // such as read_row.
  try {
    return body();
  } catch (UserError& error) {
    if (error.kind != ErrorKind::kOs) error.message = label() + ": " + error.message;
    throw;
  }
}

// A PNG file read whole and decoded row by row; its errors name it by `label`.
class PngRowSource final : public RgbRows {
 public:
  // Reading the file stays outside `labelled`, while parsing its start is inside it; later rows
  // get the same label through read_row.
  PngRowSource(const std::string& path, const std::function<std::string()>& label)
      : label_(label), file_(read_whole_file(path)), rows_(labelled(label_, [&] {
          return std::make_unique<PngRows>(reinterpret_cast<const unsigned char*>(file_.begin()),
                                           file_.size);
        })) {}

  uint32_t width() const override { return rows_->size().width; }
  uint32_t height() const override { return rows_->size().height; }
  void read_row(uint8_t* rgb) override {
    labelled(label_, [&] { rows_->read_row(rgb); });
  }

 private:
  // Declaration order matters: members are initialised from top to bottom, and rows_ is built from
  // label_ and file_. Destruction runs in reverse, so the decoder goes before the bytes it was
  // given.
  std::function<std::string()> label_;
  FileBuffer file_;
  std::unique_ptr<PngRows> rows_;
};

// (iou, tp, fp, fn): per category, arrays in the order of the category table.
Ref counts_tuple(const PanopticTally& tally, size_t k) {
  // Turns the tally's one record per category into four parallel columns of length k;
  // tally.classes must hold at least k entries.
  std::vector<double> iou(k);
  std::vector<int64_t> tp(k), fp(k), fn(k);
  for (size_t c = 0; c < k; ++c) {
    iou[c] = tally.classes[c].iou;
    tp[c] = tally.classes[c].tp;
    fp[c] = tally.classes[c].fp;
    fn[c] = tally.classes[c].fn;
  }
  const auto size = static_cast<npy_intp>(k);
  Ref out = Ref::steal(PyTuple_New(4));
  // PyTuple_SET_ITEM takes over the reference to each new array, so none is released here. It
  // suits only a fresh tuple, as it does not release an earlier item.
  PyTuple_SET_ITEM(out.get(), 0, array_from_vector(std::move(iou), {size}));
  PyTuple_SET_ITEM(out.get(), 1, array_from_vector(std::move(tp), {size}));
  PyTuple_SET_ITEM(out.get(), 2, array_from_vector(std::move(fp), {size}));
  PyTuple_SET_ITEM(out.get(), 3, array_from_vector(std::move(fn), {size}));
  return out;
}

// Works in three stages: convert all arguments with the lock held, check that the columns agree,
// then tally without the lock. The converted arrays, paths and labels are locals of this call, so
// what the workers read stays alive until the tally returns.
PyObject* panoptic_tally(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    const Arguments arguments(kPanopticTallyFunction.signature, args, nargs, kwnames);
    const ArrayView gt_offsets = arguments.convert(0, to_array_of<int64_t>);
    const ArrayView gt_ids = arguments.convert(1, to_array_of<uint32_t>);
    const ArrayView gt_categories = arguments.convert(2, to_array_of<int64_t>);
    const ArrayView gt_crowd = arguments.convert(3, to_array_of<uint8_t>);
    const ArrayView gt_areas = arguments.convert(4, to_array_of<double>);
    const ArrayView pred_offsets = arguments.convert(5, to_array_of<int64_t>);
    const ArrayView pred_ids = arguments.convert(6, to_array_of<uint32_t>);
    const ArrayView pred_categories = arguments.convert(7, to_array_of<int64_t>);
    const ArrayView category_ids = arguments.convert(8, to_array_of<int64_t>);
    const std::vector<Source> gt_sources =
        arguments.convert(9, [](PyObject* obj) { return to_sequence<Source>(obj, to_source); });
    const std::vector<Source> pred_sources =
        arguments.convert(10, [](PyObject* obj) { return to_sequence<Source>(obj, to_source); });
    const std::vector<std::string> gt_labels =
        arguments.convert(11, [](PyObject* obj) { return to_sequence<std::string>(obj, to_utf8); });
    const std::vector<std::string> pred_labels =
        arguments.convert(12, [](PyObject* obj) { return to_sequence<std::string>(obj, to_utf8); });

    PanopticImages images;
    images.gt_offsets = column<int64_t>(gt_offsets);
    // Refused before the subtraction below, which would wrap around to a huge count for an empty
    // column. Otherwise offsets of [0, 2, 5] mean two images, holding segments 0 to 1 and 2 to 4.
    if (images.gt_offsets.empty())
      raise(PyExc_ValueError, "panoptic columns of inconsistent lengths");
    images.count = images.gt_offsets.size() - 1;
    images.gt_ids = column<uint32_t>(gt_ids);
    images.gt_categories = column<int64_t>(gt_categories);
    images.gt_crowd = column<uint8_t>(gt_crowd);
    images.gt_areas = column<double>(gt_areas);
    images.pred_offsets = column<int64_t>(pred_offsets);
    images.pred_ids = column<uint32_t>(pred_ids);
    images.pred_categories = column<int64_t>(pred_categories);
    const size_t n = images.count;
    const size_t n_gt = images.gt_ids.size(), n_pred = images.pred_ids.size();
    // Lengths come first because the loop below reads entry i + 1 of both offset columns.
    bool consistent = images.gt_offsets.size() == n + 1 && images.pred_offsets.size() == n + 1 &&
                      gt_sources.size() == n && pred_sources.size() == n && gt_labels.size() == n &&
                      pred_labels.size() == n && images.gt_categories.size() == n_gt &&
                      images.gt_crowd.size() == n_gt && images.gt_areas.size() == n_gt &&
                      images.pred_categories.size() == n_pred;
    // Offsets must be non-negative and never decrease; an image without segments simply repeats
    // its offset. The loop ends at the first failure and is skipped when the lengths already
    // disagree.
    for (size_t i = 0; consistent && i < n; ++i)
      consistent = images.gt_offsets[i] >= 0 && images.gt_offsets[i] <= images.gt_offsets[i + 1] &&
                   images.pred_offsets[i] >= 0 &&
                   images.pred_offsets[i] <= images.pred_offsets[i + 1];
    // The last offsets must equal the segment counts, which keeps each range inside its columns.
    // With no images the loop above checks nothing, so the sign is tested here before the cast to
    // size_t.
    consistent = consistent && images.gt_offsets[n] >= 0 && images.pred_offsets[n] >= 0 &&
                 static_cast<size_t>(images.gt_offsets[n]) == n_gt &&
                 static_cast<size_t>(images.pred_offsets[n]) == n_pred;
    if (!consistent) raise(PyExc_ValueError, "panoptic columns of inconsistent lengths");
    images.gt_label = [&](size_t i) { return gt_labels[i]; };
    images.pred_label = [&](size_t i) { return pred_labels[i]; };
    // The first ground truth source decides this for the whole call; it is false when there are no
    // images.
    images.arrays = n > 0 && std::holds_alternative<ArrayView>(gt_sources[0]);
    const PanopticCategories categories(column<int64_t>(category_ids));

    const PanopticTally tally = without_gil([&] {
      return tally_panoptic(images, categories, [&](size_t i) {
        // Two buffers per thread, because both maps of a pair are in use together: with a single
        // one, loading the prediction would overwrite the ground truth.
        thread_local std::vector<uint32_t> gt_storage, pred_storage;
        PanopticPair pair;
        pair.gt = load_side(gt_sources[i], gt_labels[i], gt_storage);
        pair.pred = load_side(pred_sources[i], pred_labels[i], pred_storage);
        return pair;
      });
    });
    // Outside without_gil, since building the result creates Python objects.
    return counts_tuple(tally, categories.size()).release();
  });
}

constexpr Parameter kPanopticTallyFilesParams[] = {
    {"gt_json_file"}, {"pred_json_file"}, {"gt_folder"}, {"pred_folder"}};

// Accepts 0x20 to 0x7e, and an empty text. Bytes of 0x80 and above, as in any non-ASCII UTF-8
// character, fail whether char is signed (negative, so below 0x20) or unsigned (above 0x7e).
bool printable_ascii(std::string_view text) {
  for (const char c : text)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// The error_code overload reports a failed lookup as false instead of throwing, so a missing
// folder leads to None.
bool is_folder(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_directory(std::filesystem::path(path), error);
}

PyObject* panoptic_tally_files(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const Arguments arguments(kPanopticTallyFilesFunction.signature, args, nargs, kwnames);
    const std::string gt_json = arguments.convert(0, to_utf8);
    const std::string pred_json = arguments.convert(1, to_utf8);
    const std::string gt_folder = arguments.convert(2, to_utf8);
    const std::string pred_folder = arguments.convert(3, to_utf8);
    // Labels quote the PNG paths as repr does, which this side spells for
    // printable ASCII only; other folders take the general road.
    if (!printable_ascii(gt_folder) || !printable_ascii(pred_folder)) Py_RETURN_NONE;
    std::optional<PanopticDocuments> read =
        without_gil([&] { return read_panoptic_files(gt_json, pred_json); });
    if (!read || !is_folder(gt_folder) || !is_folder(pred_folder)) Py_RETURN_NONE;
    const PanopticDocuments& docs = *read;
    // Builds the Python value from just the categories' slice of the ground truth text. It needs
    // the lock and must come before the document is dropped below, as `docs` refers to the same
    // object.
    Ref categories = build_python_value(docs.gt_document.begin() + docs.categories.start,
                                        docs.categories.end - docs.categories.start);
    read->gt_document = {};

    PanopticImages images;
    // The columns are views of what `read` holds, so it must stay in place until the tally is
    // done.
    images.count = docs.size();
    images.gt_offsets = docs.gt_offsets;
    images.gt_ids = docs.gt_ids;
    images.gt_categories = docs.gt_categories;
    images.gt_crowd = docs.gt_crowd;
    images.gt_areas = docs.gt_areas;
    images.pred_offsets = docs.pred_offsets;
    images.pred_ids = docs.pred_ids;
    images.pred_categories = docs.pred_categories;
    // Paths are joined on demand, for image i only, by whichever thread asks; the lambdas capture
    // locals by reference and must not outlive this call.
    auto gt_path = [&](size_t i) {
      return join_posix_path(gt_folder, docs.text_of(docs.gt_file[i]));
    };
    auto pred_path = [&](size_t i) {
      return join_posix_path(pred_folder, docs.text_of(docs.pred_file[i]));
    };
    images.gt_label = [&](size_t i) {
      return panoptic_file_label("ground truth", gt_path(i), docs.text_of(docs.image_id[i]));
    };
    images.pred_label = [&](size_t i) {
      return panoptic_file_label("prediction", pred_path(i), docs.text_of(docs.image_id[i]));
    };
    const PanopticCategories table(docs.category_ids);
    const PanopticTally tally = without_gil([&] {
      // Asked for one side of one image at a time. The label lambdas copy `i` because PngRowSource
      // keeps them after this lambda has returned, when a reference to its parameter would dangle.
      return tally_panoptic_rows(images, table, [&](size_t i, bool gt) -> std::unique_ptr<RgbRows> {
        if (gt)
          return std::make_unique<PngRowSource>(gt_path(i), [&, i] { return images.gt_label(i); });
        return std::make_unique<PngRowSource>(pred_path(i),
                                              [&, i] { return images.pred_label(i); });
      });
    });
    Ref counts = counts_tuple(tally, table.size());
    // The "O" format adds a reference of its own to each object, so both Refs can release theirs
    // on return.
    return Py_BuildValue("(OO)", categories.get(), counts.get());
  });
}

}  // namespace

const Function kPanopticTallyFunction{
    {"panoptic_tally", nullptr, kPanopticTallyParams},
    "Per-category panoptic counts (iou, tp, fp, fn) of many image pairs.\n\n"
    "Image i's segments are [offsets[i], offsets[i + 1]) of each side's columns; its\n"
    "id maps are PNG paths or C-contiguous 2-D uint32 arrays; the labels name each\n"
    "side in error messages. Runs on the thread pool with the lock released.",
    panoptic_tally};

const Function kPanopticTallyFilesFunction{
    {"panoptic_tally_files", nullptr, kPanopticTallyFilesParams},
    "(categories, (iou, tp, fp, fn)) of a COCO panoptic ground truth and prediction,\n"
    "or None.\n\n"
    "Reads both JSON files and counts every image pair natively, on the thread pool\n"
    "with the lock released. None when the files are not in the plain form this\n"
    "reader takes (see tallyframe/panoptic_files.hpp) or a folder is missing: the\n"
    "caller then reads them the general way, which reports what is wrong.",
    panoptic_tally_files};

const Area kPanopticArea{{}, kFunctionTable<&kPanopticTallyFunction, &kPanopticTallyFilesFunction>};

}  // namespace tallyframe::py
