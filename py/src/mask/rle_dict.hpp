// The Python forms of an Rle: the RLE dict {"size": [h, w], "counts": bytes} and
// lists of them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "lib/python.hpp"
#include "tallyframe/rle.hpp"

namespace tallyframe::py {

// Refuses, with OverflowError naming the limit, a mask size that an Rle cannot
// hold: h and w are 32-bit, and so is every run, the longest of which is h * w.
void check_mask_size(uint64_t h, uint64_t w);

// Compressed counts given as bytes, a bytearray or a memoryview of single bytes
// (a str is the other compressed form, read by the callers). Sets `text` (borrowed
// from `counts`, or from `storage` for a non-contiguous memoryview; valid while no
// Python code runs) and returns true; false for any other object.
bool byte_counts_text(PyObject* counts, std::span<const char>& text, std::string& storage);

// A new RLE dict: "size" [h, w] first, then "counts" as the compressed bytes.
PyObject* rle_to_dict(const Rle& rle);

// An RLE dict (or dict subclass, read with the dict's own lookup) to an Rle.
// "counts" may be compressed bytes, a str, or a list of u32 (taken uncompressed).
Rle rle_from_dict(PyObject* obj);

// rle_area(rle_from_dict(obj)), reading compressed counts without building them.
uint32_t rle_area_of_dict(PyObject* obj);

// convert(item) for each item of any iterable, in order; the first failure is raised.
template <class T, class Convert>
std::vector<T> map_items(PyObject* obj, Convert&& convert) {
  Ref iterator = Ref::steal(PyObject_GetIter(obj));
  const Py_ssize_t hint = PyObject_LengthHint(obj, 0);
  if (hint < 0) throw_error_set();
  std::vector<T> out;
  out.reserve(static_cast<size_t>(hint));
  while (PyObject* item = PyIter_Next(iterator.get())) {
    Ref owned = Ref::steal(item);
    out.push_back(convert(owned.get()));
  }
  if (PyErr_Occurred()) throw_error_set();
  return out;
}

// merge(masks, intersect) for an exact list of two to kMergeStringsMax RLE dicts
// of one size with compressed counts, walked on their strings
// (rle_merge_strings_into): a new RLE dict, or nullptr (no error set) for any
// other input or where that walk does not apply, to be taken by the general
// path, which reads and refuses inputs.
PyObject* merge_few_compressed(PyObject* obj, bool intersect);

// merge(masks) (a union) for an exact list of five or more RLE dicts of one size
// with compressed counts, painted into one bitmap as the strings are decoded
// (rle_union_strings): a new RLE dict, or nullptr (no error set) for any other
// input or where that path does not apply, to be taken by the general path.
PyObject* union_many_compressed(PyObject* obj);

// Any iterable of RLE dicts, converted in order; the first failure is raised.
std::vector<Rle> rle_list_from_python(PyObject* obj);

// The interned keys "size" and "counts" (borrowed, live for the process).
PyObject* size_key();
PyObject* counts_key();

// A new list of the RLE dicts of `masks`.
PyObject* rle_list_to_python(const std::vector<Rle>& masks);

}  // namespace tallyframe::py
