// Heap types created from PyType_Spec tables, once per process, and the instance
// borrow flags.
//
// Our classes have base `object`, no instance __dict__, no weak-reference slot and
// no base-type flag (they cannot be subclassed). `Instance<State>` is the layout
// of an object that owns native state: the borrow flag, then the state pointer,
// freed by the deallocator.
#pragma once

#include <atomic>
#include <cstdint>

#include "lib/python.hpp"
#include "tallyframe/error.hpp"

namespace tallyframe::py {

// Creates the type from `type_spec` (whose name must be "tallyframe._korrel.<Name>").
// `instantiable` false adds Py_TPFLAGS_DISALLOW_INSTANTIATION.
PyTypeObject* create_heap_type(PyType_Spec& type_spec, bool instantiable);

// Borrow counter of an instance: > 0 shared holders, -1 one exclusive holder.
// Taken and released with the interpreter lock held.
struct BorrowFlag {
  std::atomic<int64_t> state{0};
};

class SharedAccess {
 public:
  // RuntimeError "Already mutably borrowed" while exclusive access is held.
  explicit SharedAccess(BorrowFlag& flag);
  ~SharedAccess();
  SharedAccess(const SharedAccess&) = delete;
  SharedAccess& operator=(const SharedAccess&) = delete;

 private:
  BorrowFlag& flag_;
};

class ExclusiveAccess {
 public:
  // RuntimeError "Already borrowed" while any access is held.
  explicit ExclusiveAccess(BorrowFlag& flag);
  ~ExclusiveAccess();
  ExclusiveAccess(const ExclusiveAccess&) = delete;
  ExclusiveAccess& operator=(const ExclusiveAccess&) = delete;

 private:
  BorrowFlag& flag_;
};

// Object layout of a class that owns native state.
template <class State>
struct Instance {
  PyObject_HEAD BorrowFlag borrow;
  State* state;
};

// tp_dealloc for Instance<State>: deletes the state, frees the object and drops
// the reference that heap-type instances hold on their type.
template <class State>
void dealloc_instance(PyObject* self) {
  auto* instance = reinterpret_cast<Instance<State>*>(self);
  delete instance->state;
  instance->borrow.~BorrowFlag();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Allocates an instance of `type` and moves `state` into it.
template <class State>
PyObject* new_instance(PyTypeObject* type, State* state) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) {
    delete state;
    throw_error_set();
  }
  auto* instance = reinterpret_cast<Instance<State>*>(self);
  new (&instance->borrow) BorrowFlag();
  instance->state = state;
  return self;
}

}  // namespace tallyframe::py
