#include "mask/rle_dict.hpp"

#include "lib/args.hpp"
#include "lib/errors.hpp"

namespace tallyframe::py {
namespace {

PyObject* interned(const char* text) {
  // Interned once per process with the interpreter lock held; never freed.
  PyObject* key = PyUnicode_InternFromString(text);
  if (key == nullptr) throw_error_set();
  return key;
}

}  // namespace

PyObject* size_key() {
  static PyObject* key = interned("size");
  return key;
}

PyObject* counts_key() {
  static PyObject* key = interned("counts");
  return key;
}

PyObject* dict_lookup(PyObject* dict, PyObject* key) {
  PyObject* value = PyDict_GetItemWithError(dict, key);  // borrowed
  if (value == nullptr && PyErr_Occurred()) throw_error_set();
  return value;
}

PyObject* rle_to_dict(const Rle& rle) {
  Ref dict = Ref::steal(PyDict_New());
  Ref h = Ref::steal(PyLong_FromUnsignedLongLong(rle.h));
  Ref w = Ref::steal(PyLong_FromUnsignedLongLong(rle.w));
  Ref size = Ref::steal(PyList_New(2));
  PyList_SET_ITEM(size.get(), 0, h.release());
  PyList_SET_ITEM(size.get(), 1, w.release());
  check_status(PyDict_SetItem(dict.get(), size_key(), size.get()));
  const std::string text = rle_to_string(rle);
  Ref counts = Ref::steal(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  check_status(PyDict_SetItem(dict.get(), counts_key(), counts.get()));
  return dict.release();
}

Rle rle_from_dict(PyObject* obj) {
  if (!PyDict_Check(obj)) raise(PyExc_TypeError, "expected an RLE dict with 'size' and 'counts'");
  PyObject* size = dict_lookup(obj, size_key());
  if (size == nullptr) raise(PyExc_ValueError, "RLE dict is missing 'size'");
  const std::vector<uint64_t> hw = to_u64_sequence(size);
  if (hw.size() != 2) raise(PyExc_ValueError, "RLE 'size' must be [h, w]");
  const auto h = static_cast<uint32_t>(hw[0]);
  const auto w = static_cast<uint32_t>(hw[1]);
  PyObject* counts = dict_lookup(obj, counts_key());
  if (counts == nullptr) raise(PyExc_ValueError, "RLE dict is missing 'counts'");
  if (PyBytes_Check(counts)) {
    return rle_from_string({PyBytes_AS_STRING(counts), static_cast<size_t>(PyBytes_GET_SIZE(counts))}, h, w);
  }
  if (PyUnicode_Check(counts)) {
    Py_ssize_t length = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(counts, &length)) {
      return rle_from_string({text, static_cast<size_t>(length)}, h, w);
    }
    PyErr_Clear();  // not encodable as UTF-8: refused below like any other bad counts
  } else {
    try {
      return Rle{to_u32_sequence(counts), h, w};
    } catch (const PyErrorSet&) {
      PyErr_Clear();
    }
  }
  raise(PyExc_TypeError, "RLE 'counts' must be bytes, str, or a list of ints");
}

std::vector<Rle> rle_list_from_python(PyObject* obj) {
  std::vector<Rle> masks;
  Ref iterator = Ref::steal(PyObject_GetIter(obj));
  const Py_ssize_t hint = PyObject_LengthHint(obj, 0);
  if (hint < 0) throw_error_set();
  masks.reserve(static_cast<size_t>(hint));
  while (PyObject* item = PyIter_Next(iterator.get())) {
    Ref owned = Ref::steal(item);
    masks.push_back(rle_from_dict(owned.get()));
  }
  if (PyErr_Occurred()) throw_error_set();
  return masks;
}

PyObject* rle_list_to_python(const std::vector<Rle>& masks) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(masks.size())));
  for (size_t i = 0; i < masks.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), rle_to_dict(masks[i]));
  }
  return list.release();
}

}  // namespace tallyframe::py
