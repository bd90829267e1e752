// The TrackResults class: a video results file read into a TrackTable
// (tallyframe/track_table.hpp), which the Evaluator takes as its detection side.
#pragma once

#include <memory>

#include "lib/python.hpp"
#include "tallyframe/track_table.hpp"

namespace tallyframe::py {

// The table behind a TrackResults object (shared: an Evaluator keeps it), null
// for any other object. The table is immutable: it may be read with the lock
// released.
std::shared_ptr<const TrackTable> track_table_of(PyObject* obj);

}  // namespace tallyframe::py
