// The Python forms of an Rle: the RLE dict {"size": [h, w], "counts": bytes} and
// lists of them.
#pragma once

#include <vector>

#include "lib/python.hpp"
#include "tallyframe/rle.hpp"

namespace tallyframe::py {

// A new RLE dict: "size" [h, w] first, then "counts" as the compressed bytes.
PyObject* rle_to_dict(const Rle& rle);

// An RLE dict (or dict subclass, read with the dict's own lookup) to an Rle.
// "counts" may be compressed bytes, a str, or a list of u32 (taken uncompressed).
Rle rle_from_dict(PyObject* obj);

// Any iterable of RLE dicts, converted in order; the first failure is raised.
std::vector<Rle> rle_list_from_python(PyObject* obj);

// The interned keys "size" and "counts" (borrowed, live for the process).
PyObject* size_key();
PyObject* counts_key();

// dict[key] with the dict's own lookup (borrowed), or nullptr when absent.
PyObject* dict_lookup(PyObject* dict, PyObject* key);

// A new list of the RLE dicts of `masks`.
PyObject* rle_list_to_python(const std::vector<Rle>& masks);

}  // namespace tallyframe::py
