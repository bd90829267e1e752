/*
 * Creates the extension's heap types, enforces the borrow rules on a shared counter, and ties
 * native buffers to Python objects. Shared and exclusive access guards change one atomic state on
 * construction and undo the change on destruction, so a conflicting request raises instead of
 * waiting. A buffer owner carries a context and a release callback, which its deallocator runs
 * once the last reference is gone.
 */
#include "lib/types.hpp"

#include "lib/buffer_owner.hpp"
#include "lib/once.hpp"

namespace tallyframe::py {

PyTypeObject* create_heap_type(PyType_Spec& type_spec, bool instantiable) {
  // Both flag changes are made in the caller's spec itself, so they must come before
  // PyType_FromSpec reads it.
  type_spec.flags &= ~static_cast<unsigned int>(Py_TPFLAGS_BASETYPE);
  if (!instantiable) type_spec.flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyObject* type = PyType_FromSpec(&type_spec);
  if (type == nullptr) throw_error_set();
  return reinterpret_cast<PyTypeObject*>(type);
}

SharedAccess::SharedAccess(BorrowFlag& flag) : flag_(flag) {
  int64_t current = flag_.state.load();
  // A failed exchange reloads current, so the negative check runs again on the fresh value before
  // the next try.
  do {
    if (current < 0) fail(ErrorKind::kRuntime, "Already mutably borrowed");
  } while (!flag_.state.compare_exchange_weak(current, current + 1));
}

SharedAccess::~SharedAccess() { flag_.state.fetch_sub(1); }

ExclusiveAccess::ExclusiveAccess(BorrowFlag& flag) : flag_(flag) {
  // Only 0 can become -1; a count of 2 or an existing -1 fails.
  int64_t expected = 0;
  if (!flag_.state.compare_exchange_strong(expected, -1))
    fail(ErrorKind::kRuntime, "Already borrowed");
}

ExclusiveAccess::~ExclusiveAccess() { flag_.state.store(0); }

// ---- BufferOwner

namespace {

struct BufferOwnerObject {
  PyObject_HEAD void* context;
  void (*release)(void*);
};

void buffer_owner_dealloc(PyObject* self) {
  auto* owner = reinterpret_cast<BufferOwnerObject*>(self);
  if (owner->release) owner->release(owner->context);
  // Read the type first: tp_free releases the memory that Py_TYPE looks into.
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot buffer_owner_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(buffer_owner_dealloc)},
    {Py_tp_doc, const_cast<char*>("Keeps a native buffer alive for the array it is the base of.")},
    {0, nullptr},
};

PyType_Spec buffer_owner_spec = {
    "tallyframe._korrel.BufferOwner",
    sizeof(BufferOwnerObject),
    0,
    Py_TPFLAGS_DEFAULT,
    buffer_owner_slots,
};

PyTypeObject* buffer_owner_type() {
  // Made on first use, once per process; never freed.
  static OnceValue<PyTypeObject*> type;
  return type.get([] { return create_heap_type(buffer_owner_spec, false); });
}

}  // namespace

Ref new_buffer_owner(void* context, void (*release)(void*)) {
  // If creating the type or the object throws, release has not been stored, so context still
  // belongs to the caller.
  PyTypeObject* type = buffer_owner_type();
  Ref self = Ref::steal(type->tp_alloc(type, 0));
  auto* owner = reinterpret_cast<BufferOwnerObject*>(self.get());
  owner->context = context;
  owner->release = release;
  return self;
}

}  // namespace tallyframe::py
