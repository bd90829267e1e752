// index_annotations and prepare_bbox_results.
#include "compact/annotation_lists.hpp"

#include "lib/args.hpp"
#include "lib/guard.hpp"
#include "lib/once.hpp"
#include "lib/registry.hpp"

namespace tallyframe::py {

// Walks Python lists of annotation dicts through the C API, either to index them or to fill in
// result fields. index_annotations groups the caller's own objects, uncopied, in three dicts,
// using append_under for the grouped ones. prepare_bbox_results hands its list to
// prepare_results_in_place, which changes the elements themselves. Both passes take their key
// objects from keys(), and both tolerate a list that shrinks while item access runs Python code.
extern const Function kIndexAnnotationsFunction;
extern const Function kPrepareBboxResultsFunction;
namespace {

// two and three are the subscripts of width and height in a bbox; zero is the value stored under
// iscrowd.
struct Keys {
  PyObject* id;
  PyObject* image_id;
  PyObject* category_id;
  PyObject* bbox;
  PyObject* area;
  PyObject* iscrowd;
  PyObject* two;
  PyObject* three;
  PyObject* zero;
};

// Key strings and small ints made once and kept for the life of the process.
const Keys& keys() {
  static OnceFlag flag;
  static Keys keys{};
  call_once_with_gil(flag, [] {
    auto integer = [](long value) {
      PyObject* number = PyLong_FromLong(value);
      if (number == nullptr) throw_error_set();
      return number;
    };
    // The whole struct is built before it is assigned, so a failure part way leaves the static one
    // untouched.
    keys = Keys{interned("id"),   interned("image_id"), interned("category_id"),
                interned("bbox"), interned("area"),     interned("iscrowd"),
                integer(2),       integer(3),           integer(0)};
  });
  return keys;
}

PyObject* to_list(PyObject* obj) {
  if (!PyList_Check(obj)) not_convertible(obj, "list");
  return obj;
}

// Appends `item` to the list stored under `key` in `table`, creating it first.
void append_under(PyObject* table, PyObject* key, PyObject* item) {
  // The result is borrowed. Null means either a missing key or an error, such as an unhashable
  // key, which the PyErr_Occurred test below tells apart.
  PyObject* list = PyDict_GetItemWithError(table, key);
  if (list != nullptr) {
    check_status(PyList_Append(list, item));
    return;
  }
  if (PyErr_Occurred()) throw_error_set();
  Ref fresh = Ref::steal(PyList_New(1));
  // PyList_SET_ITEM steals a reference, so the item needs one of its own first.
  Py_INCREF(item);
  PyList_SET_ITEM(fresh.get(), 0, item);
  check_status(PyDict_SetItem(table, key, fresh.get()));
}

constexpr Parameter kIndexParams[] = {{"annotations"}, {"with_categories"}};
constexpr Parameter kPrepareParams[] = {{"annotations"}};

PyObject* index_annotations(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    const Arguments arguments(kIndexAnnotationsFunction.signature, args, nargs, kwnames);
    PyObject* list = arguments.convert(0, to_list);
    const bool with_categories = arguments.convert(1, to_bool);
    const Keys& k = keys();
    Ref by_id = Ref::steal(PyDict_New());
    Ref by_image = Ref::steal(PyDict_New());
    Ref by_category = Ref::steal(PyDict_New());
    // The length is fixed at the start, so elements appended during the loop are not visited; a
    // list that became shorter ends the loop at the break.
    const Py_ssize_t start_length = PyList_GET_SIZE(list);
    for (Py_ssize_t i = 0; i < start_length; ++i) {
      Ref item = list_item(list, i);
      if (!item) break;
      Ref image_id = Ref::steal(PyObject_GetItem(item.get(), k.image_id));
      append_under(by_image.get(), image_id.get(), item.get());
      Ref id = Ref::steal(PyObject_GetItem(item.get(), k.id));
      // A repeated id keeps the last annotation here, while by_image lists them all: two
      // annotations with id 7 give one entry in by_id and two under their images.
      check_status(PyDict_SetItem(by_id.get(), id.get(), item.get()));
      if (with_categories) {
        Ref category_id = Ref::steal(PyObject_GetItem(item.get(), k.category_id));
        // Stores one image id per annotation, duplicates included: three annotations of category 1
        // in image 5 give {1: [5, 5, 5]}.
        append_under(by_category.get(), category_id.get(), image_id.get());
      }
    }
    // by_category is returned even when with_categories is false, and is then empty.
    return PyTuple_Pack(3, by_id.get(), by_image.get(), by_category.get());
  });
}

PyObject* prepare_bbox_results(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return guarded([&] {
    const Arguments arguments(kPrepareBboxResultsFunction.signature, args, nargs, kwnames);
    PyObject* list = arguments.convert(0, to_list);
    prepare_results_in_place(list);
    Py_RETURN_NONE;
  });
}

}  // namespace

PyObject* id_key() { return keys().id; }

void prepare_results_in_place(PyObject* list) {
  const Keys& k = keys();
  const Py_ssize_t start_length = PyList_GET_SIZE(list);
  for (Py_ssize_t i = 0; i < start_length; ++i) {
    Ref item = list_item(list, i);
    if (!item) break;
    Ref bbox = Ref::steal(PyObject_GetItem(item.get(), k.bbox));
    Ref width = Ref::steal(PyObject_GetItem(bbox.get(), k.two));
    Ref height = Ref::steal(PyObject_GetItem(bbox.get(), k.three));
    // Python multiplication keeps the number type: a bbox of [10, 20, 3, 4] gets the int 12, and
    // float sides give a float.
    Ref area = Ref::steal(PyNumber_Multiply(width.get(), height.get()));
    check_status(PyObject_SetItem(item.get(), k.area, area.get()));
    // Replaces any id the element had; the first element gets 1.
    Ref id = Ref::steal(PyLong_FromSsize_t(i + 1));
    check_status(PyObject_SetItem(item.get(), k.id, id.get()));
    check_status(PyObject_SetItem(item.get(), k.iscrowd, k.zero));
  }
}

const Function kIndexAnnotationsFunction{
    {"index_annotations", nullptr, kIndexParams},
    "Build public annotation indexes without Python bytecode loops or copied annotations.",
    index_annotations};

const Function kPrepareBboxResultsFunction{
    {"prepare_bbox_results", nullptr, kPrepareParams},
    "Fill bbox-result metadata with Python arithmetic and object semantics intact.",
    prepare_bbox_results};

const Area kAnnotationListsArea{
    {}, kFunctionTable<&kIndexAnnotationsFunction, &kPrepareBboxResultsFunction>};

}  // namespace tallyframe::py
