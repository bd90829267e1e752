// TrackResults and load_track_results: a video results file read once by the
// native JSON reader into columns (no Python object per frame); its records are
// built as dicts only when asked for.
#include "track/track_results.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compact/path.hpp"
#include "lib/args.hpp"
#include "lib/errors.hpp"
#include "lib/guard.hpp"
#include "lib/interrupt.hpp"
#include "lib/numpy.hpp"
#include "lib/registry.hpp"
#include "lib/types.hpp"

namespace tallyframe::py {

// The instance state: the table, shared with the Evaluators made from it.
struct TrackHolder {
  // Shared and not owned outright, so an evaluator that took the table through track_table_of can
  // outlive the TrackResults object. It is const because several owners may read it at once; it is
  // filled completely before load_track_results wraps it.
  std::shared_ptr<const TrackTable> table;
};
using TrackResultsObject = Instance<TrackHolder>;

PyTypeObject* track_results_type();

extern const Function kLoadTrackResultsFunction;

namespace {

// Casts without a check, so self must come from the type's own slots, methods or properties, where
// Python has already checked it.
const TrackTable& table_of(PyObject* self) {
  return *reinterpret_cast<TrackResultsObject*>(self)->state->table;
}

npy_intp n(size_t value) { return static_cast<npy_intp>(value); }

template <class T>
PyObject* column(const std::vector<T>& values) {
  // array_from_vector consumes its vector, and the table is const and shared, so a copy is given
  // up in its place. Arrays returned to Python are therefore independent of the table, and writing
  // to them does not change it.
  std::vector<T> copy(values);
  return array_from_vector(std::move(copy), {n(values.size())});
}

PyObject* columns(PyObject* self, PyObject*) {
  return guarded([&] {
    const TrackTable& table = table_of(self);
    // row_start has one more entry than there are rows, and row r owns the frames from
    // row_start[r] up to row_start[r + 1]. Offsets of [0, 3, 3, 7] give frame counts of [3, 0, 4].
    std::vector<int64_t> frames(table.rows());
    for (size_t r = 0; r < table.rows(); ++r)
      frames[r] = static_cast<int64_t>(table.row_start[r + 1] - table.row_start[r]);
    Ref dict = Ref::steal(PyDict_New());
    // Takes over the new reference in `value`; the dict holds one of its own, so `owned` can drop
    // this one.
    auto set = [&](const char* key, PyObject* value) {
      Ref owned = Ref::steal(value);
      check_status(PyDict_SetItemString(dict.get(), key, owned.get()));
    };
    set("video_id", column(table.video_id));
    set("category_id", column(table.category_id));
    set("score", column(table.score));
    set("frames", array_from_vector(std::move(frames), {n(table.rows())}));
    return dict.release();
  });
}

// One frame as the dict a JSON parse gives, or None.
PyObject* frame_dict(const TrackTable& table, size_t f, PyObject* size_key, PyObject* counts_key) {
  // A frame without a mask becomes None, returned as a new reference like the dict below, so the
  // caller treats both alike.
  if (!table.present[f]) Py_RETURN_NONE;
  Ref dict = Ref::steal(PyDict_New());
  // Height comes first, as in COCO's run-length masks. "II" reads two unsigned ints from the
  // variable arguments, so the format has to follow any change in the type of these columns.
  Ref size = Ref::steal(Py_BuildValue("[II]", table.height[f], table.width[f]));
  // A view with an explicit length, so the text needs no terminating zero.
  const std::string_view text = table.counts(f);
  Ref counts =
      Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  // PyDict_SetItem adds references and does not steal them, so `size` and `counts` still release
  // theirs on return.
  check_status(PyDict_SetItem(dict.get(), size_key, size.get()));
  check_status(PyDict_SetItem(dict.get(), counts_key, counts.get()));
  return dict.release();
}

PyObject* records(PyObject* self, PyObject*) {
  return guarded([&] {
    const TrackTable& table = table_of(self);
    // Checked before anything is built: once masks were dropped at reading, the run-length texts
    // that the records need are gone.
    if (!table.complete())
      fail(ErrorKind::kValue,
           "these results were read keeping the masks of some videos and categories only: "
           "read them again keeping every mask for their records");
    // The list starts with null slots, and the loop fills each one exactly once. If an exception
    // ends the loop early, freeing the list copes with the slots still null.
    Ref out = Ref::steal(PyList_New(n(table.rows())));
    // The keys are fetched once, ahead of the loop, because the two innermost ones are needed
    // again for every frame.
    PyObject* video_key = interned("video_id");
    PyObject* category_key = interned("category_id");
    PyObject* score_key = interned("score");
    PyObject* segmentations_key = interned("segmentations");
    PyObject* size_key = interned("size");
    PyObject* counts_key = interned("counts");
    for (size_t r = 0; r < table.rows(); ++r) {
      Ref dict = Ref::steal(PyDict_New());
      Ref video = Ref::steal(PyLong_FromLongLong(table.video_id[r]));
      Ref category = Ref::steal(PyLong_FromLongLong(table.category_id[r]));
      Ref score = Ref::steal(PyFloat_FromDouble(table.score[r]));
      // f counts frames across the whole table, while the list index starts at 0 in each row. With
      // offsets [0, 3, 3, 7], row 2 puts frames 3 to 6 into slots 0 to 3, and row 1 gets an empty
      // list.
      const uint64_t begin = table.row_start[r], end = table.row_start[r + 1];
      Ref frames = Ref::steal(PyList_New(n(end - begin)));
      for (uint64_t f = begin; f < end; ++f) {
        // PyList_SET_ITEM steals the reference that frame_dict returns, so nothing is left to
        // release here.
        PyList_SET_ITEM(frames.get(), n(f - begin), frame_dict(table, f, size_key, counts_key));
      }
      check_status(PyDict_SetItem(dict.get(), video_key, video.get()));
      check_status(PyDict_SetItem(dict.get(), category_key, category.get()));
      check_status(PyDict_SetItem(dict.get(), score_key, score.get()));
      check_status(PyDict_SetItem(dict.get(), segmentations_key, frames.get()));
      // release() gives up ownership because the list steals the reference; keeping it in `dict`
      // as well would free the record twice.
      PyList_SET_ITEM(out.get(), n(r), dict.release());
    }
    return out.release();
  });
}

PyObject* complete(PyObject* self, void*) {
  return guarded([&] { return PyBool_FromLong(table_of(self).complete()); });
}

PyGetSetDef track_results_properties[] = {
    {"complete", complete, nullptr,
     "Whether every mask was kept (False when read with `keep`: records() then refuses).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Fills the sequence length slot, so len() gives the number of results. Python also uses it for
// truth tests, which makes an empty TrackResults false.
Py_ssize_t length(PyObject* self) { return n(table_of(self).rows()); }

PyObject* repr(PyObject* self) {
  return guarded([&] {
    const TrackTable& table = table_of(self);
    const std::string text = "TrackResults(results=" + std::to_string(table.rows()) +
                             ", frames=" + std::to_string(table.frames()) + ")";
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

constexpr const char kColumnsDoc[] =
    "columns($self)\n--\n\n"
    "{\"video_id\", \"category_id\" (int64), \"score\" (float64), \"frames\" (int64: each\n"
    "result's frame count)}, one entry per result, in file order.";
constexpr const char kRecordsDoc[] =
    "records($self)\n--\n\n"
    "The results as the dicts a JSON parse gives: video_id, category_id, score and\n"
    "segmentations (one {\"size\", \"counts\"} dict or None per frame).";

// Both methods take no arguments, so the second parameter of their functions is unused. The
// all-null row ends the table.
PyMethodDef track_results_methods[] = {
    {"columns", columns, METH_NOARGS, kColumnsDoc},
    {"records", records, METH_NOARGS, kRecordsDoc},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char kTrackResultsDoc[] =
    "Video instance segmentation results read into columns by load_track_results();\n"
    "an Evaluator of iou type 'track' takes it as its detections. Immutable.";

constexpr Parameter kLoadParams[] = {{"source"}, {"keep", "None"}};

// `keep`: None, or an int64 array of (video id, category id) rows.
std::optional<TrackKeep> keep_of(PyObject* obj) {
  // None means that no filter is applied. An array of shape (0, 2) is different: it yields a
  // filter without pairs, under which no result keeps its masks.
  if (obj == Py_None) return std::nullopt;
  const ArrayView pairs = to_array_of<int64_t>(obj);
  if (pairs.ndim() != 2 || pairs.dim(1) != 2)
    fail(ErrorKind::kValue, "keep must hold (video id, category id) rows, shape (n, 2)");
  std::vector<std::pair<int64_t, int64_t>> wanted(static_cast<size_t>(pairs.dim(0)));
  // Each value is copied out byte by byte from an address computed with the strides, so sliced,
  // transposed or unaligned arrays work without a packed copy.
  for (npy_intp i = 0; i < pairs.dim(0); ++i) {
    const char* at = pairs.data() + i * pairs.stride(0);
    int64_t video, category;
    std::memcpy(&video, at, sizeof video);
    std::memcpy(&category, at + pairs.stride(1), sizeof category);
    wanted[static_cast<size_t>(i)] = {video, category};
  }
  return TrackKeep(std::move(wanted));
}

PyObject* load_track_results(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return guarded([&] {
    const Arguments arguments(kLoadTrackResultsFunction.signature, args, nargs, kwnames);
    PyObject* source = arguments[0];
    const std::optional<TrackKeep> wanted =
        arguments.given(1) ? keep_of(arguments[1]) : std::nullopt;
    // Points into `wanted`, which therefore has to stay in scope until the reading below has
    // finished. A null pointer stands for no filter.
    const TrackKeep* keep = wanted ? &*wanted : nullptr;
    TrackTable table;
    // The type decides the meaning: a str is a path, while bytes are the document itself and are
    // not taken as a file name.
    if (PyUnicode_Check(source)) {
      // An owned copy of the path, so that the reader uses no memory of a Python object while the
      // lock is released.
      const std::string path(to_path(source));
      const SignalCheckpoint signals;
      table = without_gil([&] { return read_track_file(path, keep); });
    } else {
      // Asking first lets the error name both accepted kinds of source, instead of the buffer
      // protocol's own message.
      if (!PyObject_CheckBuffer(source)) not_convertible(source, "str or bytes-like object");
      Py_buffer view;
      check_status(PyObject_GetBuffer(source, &view, PyBUF_SIMPLE));
      // Gives the buffer back when this branch ends, normally or by exception. The finished table
      // must hold no pointers into the caller's bytes, since it lives on after that.
      struct Release {
        Py_buffer* view;
        ~Release() { PyBuffer_Release(view); }
      } release{&view};
      const std::string_view bytes(static_cast<const char*>(view.buf),
                                   static_cast<size_t>(view.len));
      table = without_gil([&] { return read_track_table(bytes, keep); });
    }
    // The table is moved, not copied, into shared ownership and becomes const here; nothing in
    // this code writes to it afterwards.
    return new_instance(track_results_type(),
                        new TrackHolder{std::make_shared<const TrackTable>(std::move(table))});
  });
}

}  // namespace

// The body reads `source` at index 0 and `keep` at index 1, in the order of kLoadParams. Leaving
// `keep` out has the same effect as passing None.
const Function kLoadTrackResultsFunction{
    {"load_track_results", nullptr, kLoadParams},
    "A TrackResults of the video results document `source` (a str path, or the\n"
    "bytes of a document), read once without a Python object per frame; a file is\n"
    "read a few MiB at a time and not held. With `keep` (an int64 array of (video\n"
    "id, category id) rows), only those pairs' results keep their masks; the others\n"
    "keep their areas. Raises\n"
    "the OSError of a file that cannot be read, ValueError (with the line and\n"
    "column) for malformed JSON or a record that is not a result, KeyError for a\n"
    "result without video_id, category_id or score.",
    load_track_results};

// A null result only says that the object is of another type; no Python error is raised for it.
// Otherwise the returned pointer is one more owner of the table.
std::shared_ptr<const TrackTable> track_table_of(PyObject* obj) {
  if (Py_TYPE(obj) != track_results_type()) return nullptr;
  return reinterpret_cast<TrackResultsObject*>(obj)->state->table;
}

PyTypeObject* track_results_type() {
  // Created once per process with the interpreter lock held; never freed.
  static PyTypeObject* type = nullptr;
  // The test and the assignment are not synchronized by themselves, so a caller must hold the
  // interpreter lock.
  if (type == nullptr) {
    // The type goes on pointing at the method and property tables, so these need static lifetime.
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<TrackHolder>)},
        {Py_tp_doc, const_cast<char*>(kTrackResultsDoc)},
        {Py_tp_methods, track_results_methods},
        {Py_tp_getset, track_results_properties},
        {Py_sq_length, reinterpret_cast<void*>(length)},
        {Py_tp_repr, reinterpret_cast<void*>(repr)},
        {0, nullptr},
    };
    // The size is that of the whole instance with its state. Leaving out Py_TPFLAGS_BASETYPE rules
    // out subclasses, so the exact type comparison in track_table_of misses none.
    static PyType_Spec type_spec = {
        "tallyframe._korrel.TrackResults",
        static_cast<int>(sizeof(TrackResultsObject)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
        slots,
    };
    type = create_heap_type(type_spec, false);
  }
  return type;
}

namespace {
// Stores the function and not the type, so the type is created when someone first asks for it and
// not during static initialization.
const Class kTrackResultsClass{"TrackResults", track_results_type};
const Class* const kClasses[] = {&kTrackResultsClass};
const Function* const kFunctions[] = {&kLoadTrackResultsFunction};
}  // namespace

// What this area adds to the module: the class, and the function that makes its instances.
const Area kTrackArea{kClasses, kFunctions};

}  // namespace tallyframe::py
