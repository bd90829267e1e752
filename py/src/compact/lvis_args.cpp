/*
 * Converts Python sets, dicts and optional ints into the plain C++ values that the LVIS functions
 * work on; ids are copied, and to_verified passes each dict value through to_id_set.
 */
#include "compact/lvis_args.hpp"

#include "lib/args.hpp"
#include "lib/errors.hpp"

namespace tallyframe::py {

IdSet to_id_set(PyObject* obj) {
  if (!PyAnySet_Check(obj)) not_convertible(obj, "set");
  IdSet out;
  out.reserve(static_cast<size_t>(PySet_GET_SIZE(obj)));
  Ref iterator = Ref::steal(PyObject_GetIter(obj));
  while (PyObject* item = PyIter_Next(iterator.get())) {
    Ref owned = Ref::steal(item);
    out.insert(to_i64(owned.get()));
  }
  // PyIter_Next returns null at the end and on failure alike; a pending error tells them apart.
  if (PyErr_Occurred()) throw_error_set();
  return out;
}

Verified to_verified(PyObject* obj) {
  if (!PyDict_Check(obj)) not_convertible(obj, "dict");
  Verified out;
  out.reserve(static_cast<size_t>(PyDict_GET_SIZE(obj)));
  const CriticalSection still(obj);
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(obj, &pos, &key, &value)) {
    Ref k = Ref::borrow(key);
    Ref v = Ref::borrow(value);
    out[to_i64(k.get())] = to_id_set(v.get());
  }
  return out;
}

DetectionCap to_detection_cap(PyObject* obj) {
  // The 0 means nothing here; {true, 0} is a real cap that keeps no detection.
  if (obj == Py_None) return {false, 0};
  return {true, to_u64(obj)};
}

}  // namespace tallyframe::py
