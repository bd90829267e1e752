// The LVIS selection of a results store: which detections federated evaluation
// sees, as store positions, without a Python object per detection.
#pragma once

#include <cstddef>
#include <vector>

#include "lib/python.hpp"
#include "lib/types.hpp"
#include "tallyframe/compact.hpp"

namespace tallyframe::py {

struct LvisSelectionState {
  PyObject* store_object = nullptr;  // the CompactBbox (a strong reference)
  std::vector<size_t> positions;     // ascending store positions
  ~LvisSelectionState() { Py_XDECREF(store_object); }
};

// The LvisSelection type (created on first use).
PyTypeObject* lvis_selection_type();

// The selection of `obj` when it is an LvisSelection, else nullptr.
const LvisSelectionState* lvis_selection_of(PyObject* obj);

}  // namespace tallyframe::py
