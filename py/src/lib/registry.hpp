// What the module registers, and the shape of an exported callable.
//
// Each area defines its functions as `Function` values (signature, docstring body,
// implementation) and its classes as `Class` values; module.cpp lists them in
// registration order, which is also the order of `__all__`.
#pragma once

#include "lib/args.hpp"
#include "lib/python.hpp"

namespace tallyframe::py {

// Vectorcall with keywords (METH_FASTCALL | METH_KEYWORDS).
using FastCall = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// No arguments at all (METH_NOARGS).
using NoArgs = PyObject* (*)(PyObject* self, PyObject* unused);

struct Function {
  Signature signature;
  const char* doc_body;
  FastCall fast = nullptr;     // exactly one of fast / no_args is set
  NoArgs no_args = nullptr;
};

// A PyMethodDef for `function` with its docstring, in storage that lives for the
// rest of the process (method tables and function objects point into it).
PyMethodDef* method_def(const Function& function);

struct Class {
  const char* name;
  PyTypeObject* (*type)();  // creates the type on first use, then returns it
};

// ---- Registered classes, in registration order.
extern const Class kEvaluatorClass;    // lib/evaluator.cpp
extern const Class kCompactBboxClass;  // compact/compact_bbox.cpp

// ---- Registered functions, in registration order.
extern const Function kLoadCompactBboxFunction;     // compact/compact_bbox.cpp
extern const Function kIndexAnnotationsFunction;    // compact/annotation_lists.cpp
extern const Function kPrepareBboxResultsFunction;  // compact/annotation_lists.cpp
extern const Function kSummaryValuesFunction;       // summary/summary.cpp
extern const Function kEncodeFunction;              // mask/codec.cpp
extern const Function kDecodeFunction;              // mask/codec.cpp
extern const Function kMergeFunction;               // mask/geometry.cpp
extern const Function kAreaFunction;                // mask/geometry.cpp
extern const Function kToBboxFunction;              // mask/geometry.cpp
extern const Function kIouFunction;                 // mask/geometry.cpp
extern const Function kFrBboxFunction;              // mask/geometry.cpp
extern const Function kFrPolyFunction;              // mask/geometry.cpp
extern const Function kFrUncompressedRLEFunction;   // mask/geometry.cpp
extern const Function kFrPyObjectsFunction;         // mask/geometry.cpp
extern const Function kToBoundaryFunction;          // mask/geometry.cpp
extern const Function kLoadJsonFunction;            // compact/json_loader.cpp
extern const Function kParseJsonOnlyFunction;       // compact/json_loader.cpp
extern const Function kReadFileOnlyFunction;        // compact/json_loader.cpp
extern const Function kAllocStatsFunction;          // alloc/alloc_stats.cpp
extern const Function kResetAllocPeakFunction;      // alloc/alloc_stats.cpp

}  // namespace tallyframe::py
