// Native passes over Python annotation lists: the index tables and the metadata
// of box results.
#pragma once

#include "lib/python.hpp"

namespace tallyframe::py {

// Fills "area" (bbox[2] * bbox[3] with Python arithmetic), "id" (position + 1)
// and "iscrowd" (0) of every element of `list`, in place. Re-reads the length
// before each element and never goes past the length it had at the start. Throws
// PyErrorSet with the failing step's exception; earlier elements stay prepared.
void prepare_results_in_place(PyObject* list);

// The interned key "id", created once per interpreter (borrowed).
PyObject* id_key();

}  // namespace tallyframe::py
