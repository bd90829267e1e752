// Argument converters shared by the federated readers of a results store
// (CompactBbox.lvis_annotations and lvis_select): category sets, the verified
// categories of each image, and an optional detection cap.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "lib/python.hpp"

namespace tallyframe::py {

using IdSet = std::unordered_set<int64_t>;
// Image id -> the categories verified for it (present or negative).
using Verified = std::unordered_map<int64_t, IdSet>;

// A detection cap: None is no cap.
struct DetectionCap {
  bool capped;
  uint64_t value;
};

// A set or frozenset of ints.
IdSet to_id_set(PyObject* obj);
// A dict of int -> set of ints.
Verified to_verified(PyObject* obj);
// None or a non-negative int.
DetectionCap to_detection_cap(PyObject* obj);

}  // namespace tallyframe::py
