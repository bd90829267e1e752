// What the module registers, and the shape of an exported callable.
//
// Each area defines its functions as `Function` values (signature, docstring body,
// implementation) and its classes as `Class` values, and exports them in one
// `Area`; module.cpp lists the areas. Registration order, which is also the order
// of `__all__`, is every area's classes, then every area's functions. Constants
// are module attributes outside `__all__` (the package re-exports `__all__`).
#pragma once

#include <span>

#include "lib/args.hpp"
#include "lib/python.hpp"

namespace tallyframe::py {

// Vectorcall with keywords (METH_FASTCALL | METH_KEYWORDS).
using FastCall = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames);
// No arguments at all (METH_NOARGS).
using NoArgs = PyObject* (*)(PyObject* self, PyObject* unused);

struct Function {
  Signature signature;
  const char* doc_body;
  FastCall fast = nullptr;  // exactly one of fast / no_args is set
  NoArgs no_args = nullptr;
};

// A PyMethodDef for `function` with its docstring, in storage that lives for the
// rest of the process (method tables and function objects point into it).
PyMethodDef* method_def(const Function& function);

struct Class {
  const char* name;
  PyTypeObject* (*type)();  // creates the type on first use, then returns it
};

// A module attribute made once at import: `make` returns a new reference.
struct Constant {
  const char* name;
  PyObject* (*make)();
};

// What one area registers: its classes and its functions, each in registration
// order, and its constants. An area is a source file that defines exported
// callables; it exports one `Area` and module.cpp lists the areas, so adding a
// function is one edit in the file that defines it.
struct Area {
  std::span<const Class* const> classes;
  std::span<const Function* const> functions;
  std::span<const Constant* const> constants = {};
};

// An area's tables, listed where the area is defined, in registration order:
//   const Area kMaskCodecArea{{}, kFunctionTable<&kEncodeFunction, &kDecodeFunction>};
// Each list is one array for the whole process, which the Area's span points into.
template <const Class*... classes>
inline constexpr const Class* kClassTable[] = {classes...};
template <const Function*... functions>
inline constexpr const Function* kFunctionTable[] = {functions...};
template <const Constant*... constants>
inline constexpr const Constant* kConstantTable[] = {constants...};

// ---- Registered areas, in registration order (module.cpp lists them).
extern const Area kEvaluatorArea;        // eval/evaluator.cpp
extern const Area kCompactStoreArea;     // compact/compact_bbox.cpp
extern const Area kAnnotationListsArea;  // compact/annotation_lists.cpp
extern const Area kSummaryArea;          // summary/summary.cpp
extern const Area kMaskCodecArea;        // mask/codec.cpp
extern const Area kMaskGeometryArea;     // mask/geometry.cpp
extern const Area kJsonLoaderArea;       // compact/json_loader.cpp
extern const Area kDocumentArea;         // compact/document.cpp
extern const Area kAllocStatsArea;       // alloc/alloc_stats.cpp
extern const Area kPartialArea;          // partial/partial_evaluation.cpp
extern const Area kLvisSelectionArea;    // compact/lvis_selection.cpp
extern const Area kThreadPoolArea;       // pool/threads.cpp
extern const Area kRotatedArea;          // eval/rotated.cpp
extern const Area kTrackArea;            // track/track_results.cpp
extern const Area kPanopticArea;         // panoptic/panoptic.cpp
extern const Area kColumnStoreArea;      // compact/column_store.cpp

}  // namespace tallyframe::py
