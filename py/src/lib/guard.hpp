// The wrapper every exported function, method and type slot runs through, and the
// release of the interpreter lock.
//
// `guarded(body)` runs body under a fault guard: a returned object is passed on; a
// C++ failure becomes the matching Python exception (errors.hpp) and NULL is
// returned. A failure while translating (there should be none) aborts with
// "uncaught panic at ffi boundary", as nothing sane can be returned then.
//
// The calling thread's count of nested interpreter-lock holds (`gil_depth`) lets
// code assert that it may touch Python objects; `without_gil` saves and zeroes it
// while the lock is released, and keeps the released thread state where
// `released_thread_state` finds it (interrupt.hpp takes the lock back briefly).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "lib/errors.hpp"
#include "lib/python.hpp"

namespace tallyframe::py {

int& gil_depth();

// The thread state that the innermost without_gil on this thread released, or null.
PyThreadState*& released_thread_state();

template <class Body>
PyObject* guarded(Body&& body) noexcept {
  ++gil_depth();
  PyObject* result = nullptr;
  try {
    try {
      result = body();
    } catch (...) {
      set_error_from_current_exception();
      result = nullptr;
    }
  } catch (...) {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::abort();
  }
  --gil_depth();
  return result;
}

// Same for slots that report failure as -1 (tp_init-like and setters).
template <class Body>
int guarded_status(Body&& body) noexcept {
  PyObject* ok = guarded([&]() -> PyObject* {
    body();
    Py_RETURN_NONE;
  });
  if (ok == nullptr) return -1;
  Py_DECREF(ok);
  return 0;
}

// Runs `work` with the interpreter lock released and takes it back afterwards,
// also when `work` throws. `work` must not touch any Python object.
template <class Work>
decltype(auto) without_gil(Work&& work) {
  struct Released {
    int depth = std::exchange(gil_depth(), 0);
    PyThreadState* outer = released_thread_state();
    Released() { released_thread_state() = PyEval_SaveThread(); }
    ~Released() {
      PyEval_RestoreThread(std::exchange(released_thread_state(), outer));
      gil_depth() = depth;
    }
  } released;
  return work();
}

}  // namespace tallyframe::py
