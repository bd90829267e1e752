// The one translation unit that defines the NumPy API table, and the array helpers.
#define TALLYFRAME_NUMPY_API_OWNER
#include <string>

#include "lib/buffer_owner.hpp"
#include "lib/numpy.hpp"
#include "lib/once.hpp"
#include "tallyframe/error.hpp"

namespace tallyframe::py {
namespace {

constexpr const char kCapsuleFault[] = "Failed to access NumPy array API capsule";

// Returns the multiarray module that carries the capsule for the installed NumPy.
Ref multiarray_module() {
  Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
  Ref version = Ref::steal(PyObject_GetAttrString(numpy.get(), "__version__"));
  Ref lib = Ref::steal(PyImport_ImportModule("numpy.lib"));
  Ref parsed = Ref::steal(PyObject_CallMethod(lib.get(), "NumpyVersion", "O", version.get()));
  Ref major = Ref::steal(PyObject_GetAttrString(parsed.get(), "major"));
  const long value = PyLong_AsLong(major.get());
  // -1 is also a legal integer, so the pending error decides whether the conversion failed.
  if (value == -1 && PyErr_Occurred()) throw_error_set();
  // NumPy 2 renamed numpy.core to numpy._core: 1.26 has major 1 and takes the old path, 2.0 takes
  // the new one.
  return Ref::steal(
      PyImport_ImportModule(value >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray"));
}

void import_numpy_api() {
  try {
    Ref module = multiarray_module();
    Ref capsule = Ref::steal(PyObject_GetAttrString(module.get(), "_ARRAY_API"));
    if (!PyCapsule_CheckExact(capsule.get())) internal_fault(kCapsuleFault);
    void** table = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
    if (table == nullptr) throw_error_set();
    // Must be set before the checks, because the PyArray_Get... calls below are macros that go
    // through this table.
    PyArray_API = table;
    // The checks NumPy's own import performs: ABI, feature level, byte order.
    const bool abi_ok = NPY_VERSION >= PyArray_GetNDArrayCVersion();
    // The NumPy 2 headers read this variable at run time to pick the dtype struct layout, which
    // differs between 1.x and 2.x.
    PyArray_RUNTIME_VERSION = static_cast<int>(PyArray_GetNDArrayCFeatureVersion());
    // The running NumPy must offer at least the feature level built against: with level 1.23,
    // NumPy 1.26 passes and 1.22 fails.
    const bool api_ok = NPY_FEATURE_VERSION <= PyArray_RUNTIME_VERSION;
    const bool order_ok = PyArray_GetEndianness() == NPY_CPU_LITTLE;
    if (!abi_ok || !api_ok || !order_ok) {
      PyArray_API = nullptr;
      internal_fault(kCapsuleFault);
    }
  } catch (const PyErrorSet&) {
    // What the import raised stays what it is: a KeyboardInterrupt that was
    // pending when the import ran its Python code, or NumPy's own ImportError.
    // The flag stays unset, so the next call imports again.
    PyArray_API = nullptr;
    throw;
  }
}

OnceFlag numpy_once;

}  // namespace

void ensure_numpy() { call_once_with_gil(numpy_once, import_numpy_api); }

bool is_array_of(PyObject* obj, int type_number) {
  ensure_numpy();
  if (!PyArray_Check(obj)) return false;
  PyArray_Descr* wanted = PyArray_DescrFromType(type_number);
  // Equivalence rather than equal type numbers: where long and long long are both 64 bits wide, an
  // array of either passes as int64, while a byte-swapped one does not.
  const bool equivalent =
      PyArray_EquivTypes(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(obj)), wanted);
  Py_DECREF(wanted);
  return equivalent;
}

// Nothing is converted or copied, and shape, alignment and contiguity are not checked, so callers
// have to go by the view's strides and flags. The failed is_array_of call has already loaded the
// API that the error path uses.
ArrayView to_array(PyObject* obj, int type_number) {
  if (!is_array_of(obj, type_number)) {
    const Ref wanted = Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(type_number)));
    Ref wanted_text = Ref::steal(PyObject_Str(wanted.get()));
    if (PyArray_Check(obj)) {
      Ref found = Ref::steal(PyObject_Str(
          reinterpret_cast<PyObject*>(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(obj)))));
      // A float32 array given for float64 reads "an ndarray of dtype float32 is not an instance of
      // ndarray[float64]".
      Ref text = Ref::steal(
          PyUnicode_FromFormat("an ndarray of dtype %U is not an instance of ndarray[%U]",
                               found.get(), wanted_text.get()));
      PyErr_SetObject(PyExc_TypeError, text.get());
    } else {
      Ref text = Ref::steal(PyUnicode_FromFormat("'%s' object is not an instance of ndarray[%U]",
                                                 Py_TYPE(obj)->tp_name, wanted_text.get()));
      PyErr_SetObject(PyExc_TypeError, text.get());
    }
    throw_error_set();
  }
  return ArrayView{Ref::borrow(obj), reinterpret_cast<PyArrayObject*>(obj)};
}

PyObject* array_from_buffer(void* data, void* context, void (*release)(void*), int type_number,
                            std::initializer_list<npy_intp> shape, npy_intp item_size,
                            Layout layout) {
  Ref owner;
  try {
    ensure_numpy();
    owner = new_buffer_owner(context, release);
  } catch (...) {
    // new_buffer_owner leaves the context alone when it fails, so it is released here. Once owner
    // holds it, a later failure releases it through owner, and a second release here would free it
    // twice.
    release(context);
    throw;
  }
  check(shape.size() <= NPY_MAXDIMS, "too many array dimensions");
  npy_intp dims[NPY_MAXDIMS];
  npy_intp strides[NPY_MAXDIMS];
  const int nd = static_cast<int>(shape.size());
  int i = 0;
  for (npy_intp d : shape) dims[i++] = d;
  npy_intp step = item_size;
  if (layout == Layout::kRowMajor) {
    for (int axis = nd - 1; axis >= 0; --axis) {
      // The stride of an axis is the item size times the extents of the axes after it: shape {2,
      // 3} of 8-byte items gives {24, 8}. An extent of 0 counts as 1, which keeps the strides of
      // empty arrays non-zero.
      strides[axis] = step;
      step *= dims[axis] > 0 ? dims[axis] : 1;
    }
  } else {
    for (int axis = 0; axis < nd; ++axis) {
      // Here the first axis is the dense one: the same {2, 3} shape gives {8, 16}.
      strides[axis] = step;
      step *= dims[axis] > 0 ? dims[axis] : 1;
    }
  }
  PyArray_Descr* descr = PyArray_DescrFromType(type_number);  // reference stolen below
  // NumPy does not take ownership of memory passed in as data, so the array depends on the base
  // object set below to keep the buffer alive. It works out the contiguity and alignment flags
  // from the strides itself.
  Ref array = Ref::steal(PyArray_NewFromDescr(&PyArray_Type, descr, nd, dims, strides, data,
                                              NPY_ARRAY_WRITEABLE, nullptr));
  // PyArray_SetBaseObject steals the reference even when it fails, hence owner.release(): keeping
  // it in owner as well would drop it twice.
  check_status(
      PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), owner.release()));
  return array.release();
}

}  // namespace tallyframe::py
