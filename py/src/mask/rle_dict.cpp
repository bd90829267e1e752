#include "mask/rle_dict.hpp"

#include <span>
#include <tuple>
#include <utility>

#include "lib/args.hpp"
#include "lib/errors.hpp"
#include "lib/once.hpp"

namespace tallyframe::py {
namespace {

// An exact int as u64, with the errors to_u64 gives for it.
uint64_t exact_int_to_u64(PyObject* obj) {
  const unsigned long long value = PyLong_AsUnsignedLongLong(obj);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_error_set();
  return value;
}

// "size" as [h, w]. The usual list or tuple of two exact ints is read in place;
// anything else takes the sequence conversion, which gives the same values and
// errors for those.
std::pair<uint32_t, uint32_t> size_from(PyObject* size) {
  uint64_t h = 0, w = 0;
  bool read = false;
  if (PyList_CheckExact(size) || PyTuple_CheckExact(size)) {
    const CriticalSection still(size);  // a list's items are read in place
    if (Py_SIZE(size) == 2) {
      PyObject* h_item = PySequence_Fast_GET_ITEM(size, 0);
      PyObject* w_item = PySequence_Fast_GET_ITEM(size, 1);
      if (PyLong_CheckExact(h_item) && PyLong_CheckExact(w_item)) {
        h = exact_int_to_u64(h_item);
        w = exact_int_to_u64(w_item);
        read = true;
      }
    }
  }
  if (!read) {
    const std::vector<uint64_t> hw = to_u64_sequence(size);
    if (hw.size() != 2) raise(PyExc_ValueError, "RLE 'size' must be [h, w]");
    h = hw[0];
    w = hw[1];
  }
  check_mask_size(h, w);
  return {static_cast<uint32_t>(h), static_cast<uint32_t>(w)};
}

}  // namespace

void check_mask_size(uint64_t h, uint64_t w) {
  if (h > UINT32_MAX || w > UINT32_MAX) {
    raise(PyExc_OverflowError, "mask height and width must be below 2**32");
  }
  if (h * w > UINT32_MAX) raise(PyExc_OverflowError, "mask height times width must be below 2**32");
}

bool byte_counts_text(PyObject* counts, std::span<const char>& text, std::string& storage) {
  if (PyBytes_Check(counts)) {
    text = {PyBytes_AS_STRING(counts), static_cast<size_t>(PyBytes_GET_SIZE(counts))};
    return true;
  }
  if (PyByteArray_Check(counts)) {
    text = {PyByteArray_AS_STRING(counts), static_cast<size_t>(PyByteArray_GET_SIZE(counts))};
    return true;
  }
  if (!PyMemoryView_Check(counts)) return false;
  Py_buffer* view = PyMemoryView_GET_BUFFER(counts);  // not const: 3.10 takes none
  // A view of wider items (an array of uint32, say) is a sequence of run lengths.
  if (view->itemsize != 1) return false;
  if (PyBuffer_IsContiguous(view, 'C')) {
    text = {static_cast<const char*>(view->buf), static_cast<size_t>(view->len)};
    return true;
  }
  storage.resize(static_cast<size_t>(view->len));
  check_status(PyBuffer_ToContiguous(storage.data(), view, view->len, 'C'));
  text = storage;
  return true;
}

PyObject* size_key() {
  static OnceValue<PyObject*> key;
  return key.get([] { return interned("size"); });
}

PyObject* counts_key() {
  static OnceValue<PyObject*> key;
  return key.get([] { return interned("counts"); });
}

namespace {

// A new RLE dict of size [h, w] holding `counts`.
PyObject* new_rle_dict(uint32_t h, uint32_t w, Ref counts) {
  Ref dict = Ref::steal(PyDict_New());
  Ref h_value = Ref::steal(PyLong_FromUnsignedLongLong(h));
  Ref w_value = Ref::steal(PyLong_FromUnsignedLongLong(w));
  Ref size = Ref::steal(PyList_New(2));
  PyList_SET_ITEM(size.get(), 0, h_value.release());
  PyList_SET_ITEM(size.get(), 1, w_value.release());
  check_status(PyDict_SetItem(dict.get(), size_key(), size.get()));
  check_status(PyDict_SetItem(dict.get(), counts_key(), counts.get()));
  return dict.release();
}

// Cuts a bytes object of at least `used` bytes to that length.
Ref cut_bytes(PyObject* bytes, size_t used) {
  if (_PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(used)) != 0) {
    throw_error_set();  // bytes was released and set to NULL
  }
  return Ref::steal(bytes);
}

}  // namespace

PyObject* rle_to_dict(const Rle& rle) {
  // Encoded straight into the bytes object, which is then cut to length.
  const size_t bound = rle_string_bound(rle.counts.size());
  PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bound));
  if (bytes == nullptr) throw_error_set();
  const size_t used = rle_to_string_into(rle, {PyBytes_AS_STRING(bytes), bound});
  if (used == SIZE_MAX) {  // values too large for the bound: the growing encoder
    Py_DECREF(bytes);
    const std::string text = rle_to_string(rle);
    Ref counts =
        Ref::steal(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    return new_rle_dict(rle.h, rle.w, std::move(counts));
  }
  return new_rle_dict(rle.h, rle.w, cut_bytes(bytes, used));
}

namespace {

// An RLE dict's size and counts. Compressed counts are borrowed from the dict's
// value (the bytes-like object, or the UTF-8 form a str keeps), valid while the
// dict holds it and no Python code runs.
struct RleDictParts {
  uint32_t h = 0;
  uint32_t w = 0;
  bool compressed = false;
  std::span<const char> text;
  std::string storage;           // the text of a non-contiguous memoryview
  std::vector<uint32_t> counts;  // when not compressed
  Ref counts_object;             // keeps the object `text` points into alive
};

// Filled in place: `text` may point into `storage`.
void parts_from_dict(PyObject* obj, RleDictParts& parts) {
  if (!PyDict_Check(obj)) raise(PyExc_TypeError, "expected an RLE dict with 'size' and 'counts'");
  const Ref size = dict_item(obj, size_key());
  if (!size) raise(PyExc_ValueError, "RLE dict is missing 'size'");
  std::tie(parts.h, parts.w) = size_from(size.get());
  parts.counts_object = dict_item(obj, counts_key());
  PyObject* counts = parts.counts_object.get();
  if (counts == nullptr) raise(PyExc_ValueError, "RLE dict is missing 'counts'");
  if (byte_counts_text(counts, parts.text, parts.storage)) {
    parts.compressed = true;
    return;
  }
  if (PyUnicode_Check(counts)) {
    Py_ssize_t length = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(counts, &length)) {
      parts.compressed = true;
      parts.text = {text, static_cast<size_t>(length)};
      return;
    }
    PyErr_Clear();  // not encodable as UTF-8: refused below like any other bad counts
  } else {
    try {
      parts.counts = to_u32_sequence(counts);
      return;
    } catch (const PyErrorSet&) {
      PyErr_Clear();
    }
  }
  raise(PyExc_TypeError, "RLE 'counts' must be bytes, str, or a list of ints");
}

}  // namespace

Rle rle_from_dict(PyObject* obj) {
  RleDictParts parts;
  parts_from_dict(obj, parts);
  if (parts.compressed) return rle_from_string(parts.text, parts.h, parts.w);
  return Rle{std::move(parts.counts), parts.h, parts.w};
}

uint32_t rle_area_of_dict(PyObject* obj) {
  RleDictParts parts;
  parts_from_dict(obj, parts);
  if (parts.compressed) return rle_area_from_string(parts.text, parts.h, parts.w);
  return rle_area(Rle{std::move(parts.counts), parts.h, parts.w});
}

namespace {

// The size and compressed counts of an RLE dict when they can be read without
// running Python code: "size" a list or tuple of two exact ints within the
// limits, "counts" bytes or a str. False for anything else, with no error set.
// `counts_object` keeps the object that `text` points into alive.
bool compressed_parts_in_place(PyObject* obj, uint32_t& h, uint32_t& w, std::span<const char>& text,
                               Ref& counts_object) {
  if (!PyDict_Check(obj)) return false;
  Ref size_object;
  try {
    size_object = dict_item(obj, size_key());
    if (size_object) counts_object = dict_item(obj, counts_key());
  } catch (const PyErrorSet&) {
    PyErr_Clear();
    return false;
  }
  PyObject* size = size_object.get();
  PyObject* counts = counts_object.get();
  if (counts == nullptr) return false;
  if (!(PyList_CheckExact(size) || PyTuple_CheckExact(size))) return false;
  const CriticalSection still(size);  // a list's items are read in place
  if (Py_SIZE(size) != 2) return false;
  uint64_t hw[2];
  for (Py_ssize_t i = 0; i < 2; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(size, i);
    if (!PyLong_CheckExact(item)) return false;
    hw[i] = PyLong_AsUnsignedLongLong(item);
    if (hw[i] == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
  }
  if (hw[0] > UINT32_MAX || hw[1] > UINT32_MAX || hw[0] * hw[1] > UINT32_MAX) return false;
  h = static_cast<uint32_t>(hw[0]);
  w = static_cast<uint32_t>(hw[1]);
  if (PyBytes_Check(counts)) {
    text = {PyBytes_AS_STRING(counts), static_cast<size_t>(PyBytes_GET_SIZE(counts))};
    return true;
  }
  if (!PyUnicode_Check(counts)) return false;
  Py_ssize_t length = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(counts, &length);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return false;
  }
  text = {utf8, static_cast<size_t>(length)};
  return true;
}

}  // namespace

PyObject* merge_few_compressed(PyObject* obj, bool intersect) {
  if (!PyList_CheckExact(obj)) return nullptr;
  Ref items[kMergeStringsMax];
  size_t n = 0;
  {
    const CriticalSection still(obj);
    const Py_ssize_t size = PyList_GET_SIZE(obj);
    if (size < 2 || static_cast<size_t>(size) > kMergeStringsMax) return nullptr;
    n = static_cast<size_t>(size);
    for (size_t i = 0; i < n; ++i) {
      items[i] = Ref::borrow(PyList_GET_ITEM(obj, static_cast<Py_ssize_t>(i)));
    }
  }
  std::span<const char> texts[kMergeStringsMax];
  Ref owners[kMergeStringsMax];
  uint32_t h = 0, w = 0;
  size_t chars = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t hi = 0, wi = 0;
    if (!compressed_parts_in_place(items[i].get(), hi, wi, texts[i], owners[i])) return nullptr;
    if (i == 0) {
      h = hi;
      w = wi;
    } else if (hi != h || wi != w) {
      return nullptr;
    }
    chars += texts[i].size();
  }
  const size_t bound = 2 * chars + 16;
  PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bound));
  if (bytes == nullptr) throw_error_set();
  const size_t used =
      rle_merge_strings_into({texts, n}, h, w, intersect, {PyBytes_AS_STRING(bytes), bound});
  if (used == SIZE_MAX) {
    Py_DECREF(bytes);
    return nullptr;
  }
  return new_rle_dict(h, w, cut_bytes(bytes, used));
}

PyObject* union_many_compressed(PyObject* obj) {
  if (!PyList_CheckExact(obj)) return nullptr;
  // Each item and its counts object held, so that the strings stay put.
  struct Held {
    Ref item;
    Ref counts;
  };
  std::vector<Held> held;
  {
    const CriticalSection still(obj);
    const Py_ssize_t n = PyList_GET_SIZE(obj);
    if (n < 5) return nullptr;
    held.resize(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      held[static_cast<size_t>(i)].item = Ref::borrow(PyList_GET_ITEM(obj, i));
    }
  }
  std::vector<std::span<const char>> texts(held.size());
  uint32_t h = 0, w = 0;
  for (size_t i = 0; i < held.size(); ++i) {
    uint32_t hi = 0, wi = 0;
    if (!compressed_parts_in_place(held[i].item.get(), hi, wi, texts[i], held[i].counts)) {
      return nullptr;
    }
    if (i == 0) {
      h = hi;
      w = wi;
    } else if (hi != h || wi != w) {
      return nullptr;
    }
  }
  Rle merged{{}, h, w};
  if (!rle_union_strings(texts, h, w, merged.counts)) return nullptr;
  return rle_to_dict(merged);
}

std::vector<Rle> rle_list_from_python(PyObject* obj) { return map_items<Rle>(obj, rle_from_dict); }

PyObject* rle_list_to_python(const std::vector<Rle>& masks) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(masks.size())));
  for (size_t i = 0; i < masks.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), rle_to_dict(masks[i]));
  }
  return list.release();
}

}  // namespace tallyframe::py
