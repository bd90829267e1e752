// The binding layer's common vocabulary: the Python include, owned references,
// and the marker exception that says "a Python error is already set".
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <mutex>
#include <utility>

namespace tallyframe::py {

// Thrown when a CPython call failed and left its exception set. The function
// wrapper (guard.hpp) returns NULL and lets that exception propagate.
struct PyErrorSet {};

[[noreturn]] inline void throw_error_set() { throw PyErrorSet{}; }

// Owned strong reference; releases on destruction. Only used with the GIL held.
class Ref {
 public:
  Ref() = default;
  // Takes over a new reference; a NULL from a failed call throws PyErrorSet.
  static Ref steal(PyObject* obj) {
    if (obj == nullptr) throw_error_set();
    return Ref(obj);
  }
  // Takes over a new reference or NULL (a lookup that found nothing).
  static Ref steal_or_null(PyObject* obj) { return Ref(obj); }
  static Ref borrow(PyObject* obj) {
    Py_XINCREF(obj);
    return Ref(obj);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(obj_);
      obj_ = std::exchange(other.obj_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(obj_); }

  PyObject* get() const { return obj_; }
  // Gives up ownership (to return a new reference or to a stealing call).
  PyObject* release() { return std::exchange(obj_, nullptr); }
  explicit operator bool() const { return obj_ != nullptr; }

 private:
  explicit Ref(PyObject* obj) : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

// Checks a CPython status (-1 means failure with an exception set).
inline void check_status(int status) {
  if (status < 0) throw_error_set();
}

// A new interned str. Keep the result in a function-local static (or another
// once-per-process home): interned keys live for the rest of the process.
inline PyObject* interned(const char* text) {
  PyObject* key = PyUnicode_InternFromString(text);
  if (key == nullptr) throw_error_set();
  return key;
}

// Pauses the cyclic garbage collector while many container objects are built
// that form no cycles (JSON values, result records): every collection triggered
// meanwhile would walk the growing result, and the caller's data, for nothing.
// The collector's switch is process-wide, so the pauses of all threads are
// counted: the first one turns it off, the last one puts back the state it found
// (a thread that ended its pause early would otherwise turn it back on under
// another thread's build). The count's lock is taken twice per build, not per object.
class GcPause {
 public:
  GcPause() {
    const std::lock_guard lock(mutex());
    if (active()++ == 0) was_enabled() = PyGC_Disable();
  }
  ~GcPause() {
    const std::lock_guard lock(mutex());
    if (--active() == 0 && was_enabled()) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  static std::mutex& mutex() {
    static std::mutex instance;
    return instance;
  }
  static int& active() {
    static int count = 0;
    return count;
  }
  static int& was_enabled() {
    static int state = 0;
    return state;
  }
};

// Holds the per-object lock of a free-threaded interpreter on `obj` for its scope,
// so that its items can be read in place while other threads may change it (the
// lock is suspended while the holder waits, as the interpreter's own are). Nothing
// in a build with the interpreter lock, where that lock already keeps them still.
class CriticalSection {
 public:
  explicit CriticalSection([[maybe_unused]] PyObject* obj) {
#ifdef Py_GIL_DISABLED
    PyCriticalSection_Begin(&section_, obj);
#endif
  }
  ~CriticalSection() {
#ifdef Py_GIL_DISABLED
    PyCriticalSection_End(&section_);
#endif
  }
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

 private:
#ifdef Py_GIL_DISABLED
  PyCriticalSection section_;
#endif
};

// list[i] as a strong reference, or an empty Ref past the list's current end
// (code run meanwhile, or another thread, may have shrunk it).
inline Ref list_item(PyObject* list, Py_ssize_t i) {
#ifdef Py_GIL_DISABLED
  PyObject* item = PyList_GetItemRef(list, i);
  if (item == nullptr) PyErr_Clear();  // the IndexError of an index past the end
  return Ref::steal_or_null(item);
#else
  if (i >= PyList_GET_SIZE(list)) return Ref();
  return Ref::borrow(PyList_GET_ITEM(list, i));
#endif
}

// dict[key] as a strong reference, or an empty Ref when the key is missing;
// throws PyErrorSet when the lookup raised (an __eq__ or __hash__ of the key).
// Strong, since without the interpreter lock another thread may replace the
// value, and free the one a borrowed reference would point to, meanwhile.
inline Ref dict_item(PyObject* dict, PyObject* key) {
#ifdef Py_GIL_DISABLED
  PyObject* value = nullptr;
  if (PyDict_GetItemRef(dict, key, &value) < 0) throw_error_set();
  return Ref::steal_or_null(value);
#else
  PyObject* value = PyDict_GetItemWithError(dict, key);
  if (value == nullptr && PyErr_Occurred()) throw_error_set();
  return Ref::borrow(value);
#endif
}

}  // namespace tallyframe::py
