// Module definition (multi-phase initialisation) and the exec step that registers
// the classes and functions and builds `__all__` in registration order.
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "lib/errors.hpp"
#include "lib/guard.hpp"
#include "lib/registry.hpp"

namespace tallyframe::py {
namespace {

// Registration order: every area's classes, then every area's functions, each in
// the order below and within an area in the order of its own tables.
const Area* const kAreas[] = {
    &kEvaluatorArea,  &kCompactStoreArea, &kAnnotationListsArea, &kSummaryArea,
    &kMaskCodecArea,  &kMaskGeometryArea, &kJsonLoaderArea,      &kDocumentArea,
    &kAllocStatsArea, &kPartialArea,      &kLvisSelectionArea,   &kThreadPoolArea,
    &kRotatedArea,    &kTrackArea,        &kPanopticArea,        &kColumnStoreArea,
};

void append_to_all(PyObject* module, const char* name) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error_set();
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr) throw_error_set();
    if (PyModule_AddObjectRef(module, "__all__", all) < 0) {
      Py_DECREF(all);
      throw_error_set();
    }
  }
  Ref owned = Ref::steal(all);
  Ref text = Ref::steal(PyUnicode_FromString(name));
  check_status(PyList_Append(owned.get(), text.get()));
}

void add(PyObject* module, const char* name, PyObject* value) {
  Ref owned = Ref::steal(value);
  check_status(PyModule_AddObjectRef(module, name, owned.get()));
  append_to_all(module, name);
}

int exec_module(PyObject* module) {
  return guarded_status([&] {
    if (!PyModule_Check(module)) {
      raise(PyExc_TypeError, std::string("exec step needs a module, not ") + describe_type(module));
    }
    // Types, interned keys and the NumPy table are process-wide and belong to the
    // main interpreter. The slots below say so from Python 3.12 on; this covers
    // the older interpreters, which know no such slot.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
      raise(PyExc_ImportError, "tallyframe._korrel does not support loading in subinterpreters");
    }
    for (const Area* area : kAreas) {
      for (const Class* cls : area->classes) {
        PyTypeObject* type = cls->type();
        Py_INCREF(type);
        add(module, cls->name, reinterpret_cast<PyObject*>(type));
      }
    }
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    for (const Area* area : kAreas) {
      for (const Function* function : area->functions) {
        add(module, function->signature.name,
            PyCFunction_NewEx(method_def(*function), module, module_name.get()));
      }
    }
    for (const Area* area : kAreas) {
      for (const Constant* constant : area->constants) {
        Ref value = Ref::steal(constant->make());
        check_status(PyModule_AddObjectRef(module, constant->name, value.get()));
      }
    }
    PyObject* fault = internal_fault_error_type();
    check_status(PyModule_AddObjectRef(module, "InternalFaultError", fault));
  });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#ifdef Py_mod_multiple_interpreters
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#ifdef Py_mod_gil
    // The module's shared state is guarded without the interpreter lock (see
    // README.md in this folder), so a free-threaded interpreter keeps running
    // without it on import. Interpreters with the lock ignore the slot.
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_korrel",
    nullptr,  // empty docstring
    0,        // no per-module state
    nullptr,  // functions come from the exec step
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

int& gil_depth() {
  thread_local int depth = 0;
  return depth;
}

PyThreadState*& released_thread_state() {
  thread_local PyThreadState* state = nullptr;
  return state;
}

PyMethodDef* method_def(const Function& function) {
  // Lives for the process: function objects and type method tables point into it.
  // Filled by the exec step and by type creation, which may run on two threads at
  // once without the interpreter lock.
  static std::mutex mutex;
  static std::deque<std::string> docs;
  static std::deque<std::pair<const Function*, PyMethodDef>> defs;
  const std::lock_guard lock(mutex);
  for (auto& [known, def] : defs) {
    if (known == &function) return &def;
  }
  docs.push_back(docstring(function.signature, function.doc_body));
  PyMethodDef def{};
  def.ml_name = function.signature.name;
  def.ml_doc = docs.back().c_str();
  if (function.fast) {
    def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function.fast));
    def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
  } else {
    def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function.no_args));
    def.ml_flags = METH_NOARGS;
  }
  defs.emplace_back(&function, def);
  return &defs.back().second;
}

}  // namespace tallyframe::py

PyMODINIT_FUNC PyInit__korrel() { return PyModuleDef_Init(&tallyframe::py::module_def); }
