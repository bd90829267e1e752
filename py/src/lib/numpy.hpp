// NumPy's C API, imported lazily once per process (ensure_numpy), plus the array
// helpers of the module: read-only views of input arrays and arrays over native
// buffers owned by a BufferOwner.
//
// Built against the NumPy 2 headers with the 1.23 feature level, so the module
// runs with NumPy 1.23 and later.
#pragma once

#include "lib/python.hpp"
#include "tallyframe/uninitialised_vector.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_23_API_VERSION
#define NPY_TARGET_VERSION NPY_1_23_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL tallyframe_numpy_api
#ifndef TALLYFRAME_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace tallyframe::py {

// Imports the NumPy C API table on first use (later calls return at once). An
// error raised by the import's Python code (a pending KeyboardInterrupt, an
// ImportError) propagates as itself; a capsule or ABI mismatch is an internal
// fault "Failed to access NumPy array API capsule".
void ensure_numpy();

// NumPy's type number of T, -1 for types without one. Inline: the explicit
// specialisations are defined in every file that includes this header.
template <class T>
inline constexpr int kTypeNumber = -1;
template <>
inline constexpr int kTypeNumber<bool> = NPY_BOOL;
template <>
inline constexpr int kTypeNumber<uint8_t> = NPY_UINT8;
template <>
inline constexpr int kTypeNumber<uint32_t> = NPY_UINT32;
template <>
inline constexpr int kTypeNumber<int64_t> = NPY_INT64;
template <>
inline constexpr int kTypeNumber<uint64_t> = NPY_UINT64;
template <>
inline constexpr int kTypeNumber<double> = NPY_FLOAT64;

// An input array held for the duration of a call (a strong reference), read only.
struct ArrayView {
  Ref owner;
  PyArrayObject* array = nullptr;

  int ndim() const { return PyArray_NDIM(array); }
  npy_intp dim(int axis) const { return PyArray_DIM(array, axis); }
  npy_intp stride(int axis) const { return PyArray_STRIDE(array, axis); }
  const char* data() const { return static_cast<const char*>(PyArray_DATA(array)); }
  bool fortran_contiguous() const { return PyArray_IS_F_CONTIGUOUS(array); }
  bool aligned() const { return PyArray_ISALIGNED(array); }
};

// Converter: an ndarray (or subclass) whose dtype is equivalent to type number
// `type_number`, else TypeError "... is not an instance of ...".
ArrayView to_array(PyObject* obj, int type_number);
template <class T>
ArrayView to_array_of(PyObject* obj) {
  return to_array(obj, kTypeNumber<T>);
}

// True when obj is an ndarray whose dtype is equivalent to `type_number`.
bool is_array_of(PyObject* obj, int type_number);

enum class Layout { kRowMajor, kColumnMajor };

// A new writeable array of `shape` over `data`. A BufferOwner set as the array's
// base calls release(context) when the array goes away. Ownership of `context`
// passes to this call also when it fails (it is released then).
PyObject* array_from_buffer(void* data, void* context, void (*release)(void*), int type_number,
                            std::initializer_list<npy_intp> shape, npy_intp item_size,
                            Layout layout);

// Hands `values` to a new array without copying them.
template <class T, class Allocator>
PyObject* array_from_vector(std::vector<T, Allocator>&& values,
                            std::initializer_list<npy_intp> shape,
                            Layout layout = Layout::kRowMajor) {
  static_assert(kTypeNumber<T> >= 0, "no NumPy type for this element type");
  using Vector = std::vector<T, Allocator>;
  auto* holder = new Vector(std::move(values));
  if (holder->empty()) holder->reserve(1);  // a non-null data pointer even for size 0
  return array_from_buffer(
      holder->data(), holder, [](void* p) { delete static_cast<Vector*>(p); }, kTypeNumber<T>,
      shape, sizeof(T), layout);
}

}  // namespace tallyframe::py
