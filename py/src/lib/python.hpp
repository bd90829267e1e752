// The binding layer's common vocabulary: the Python include, owned references,
// and the marker exception that says "a Python error is already set".
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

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
// The previous state is restored, also on failure.
class GcPause {
 public:
  GcPause() : was_enabled_(PyGC_Disable()) {}
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  int was_enabled_;
};

}  // namespace tallyframe::py
