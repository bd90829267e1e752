// Access to the store behind a CompactBbox, for code that reads one (the
// evaluator's compact extraction).
#pragma once

#include "lib/python.hpp"
#include "lib/types.hpp"
#include "tallyframe/compact.hpp"

namespace tallyframe::py {

// The CompactBbox type (created on first use).
PyTypeObject* compact_bbox_type();

// The store of `obj` and its borrow flag when `obj` is a CompactBbox, else
// nullptr. Hold SharedAccess on the flag while reading the store; the store is
// immutable, so the read may run with the interpreter lock released.
const CompactStore* compact_store_of(PyObject* obj);
BorrowFlag* compact_borrow_of(PyObject* obj);

// The top-level members of a ground-truth file as a dict, "annotations" mapped to
// None and its records read into `columns`. Errors: the reader's UserError.
Ref read_ground_truth(JsonReader& reader, RecordColumns& columns);

}  // namespace tallyframe::py
