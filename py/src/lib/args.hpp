// Argument passing for every exported function and method.
//
// Each callable declares a `Signature`: its name and its parameters, each with the
// text of its default (or none when required). The same Signature yields the text
// signature of the docstring ("merge(rle_objs, intersect=0)") and drives
// `parse_arguments`, which sorts vectorcall positional and keyword arguments into
// one slot per parameter with CPython's own wording for count and keyword errors.
//
// Every parameter is positional-or-keyword. Conversion then happens per slot with
// `Arguments::convert`, which attaches the note "while processing '<name>'" to the
// exception of a failed conversion.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors.hpp"
#include "lib/python.hpp"

namespace tallyframe::py {

struct Parameter {
  const char* name;
  const char* default_text = nullptr;  // nullptr: required
  bool keyword_only = false;           // only after every positional parameter
};

struct Signature {
  const char* name;   // "merge", or the method's name
  const char* owner;  // nullptr for module functions, else the class name
  std::span<const Parameter> params;

  // "name(p1, p2=default)"; methods get "$self" first.
  std::string text_signature() const;
  // Name used in argument errors: "merge" or "Evaluator.run".
  std::string qualified_name() const;
};

// The docstring CPython parses for __text_signature__: signature, "--", blank line, body.
std::string docstring(const Signature& signature, const char* body);

class Arguments {
 public:
  static constexpr size_t kMaxParams = 24;

  Arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

  // The argument of parameter i (borrowed), or nullptr when it was not given.
  PyObject* operator[](size_t i) const { return slots_[i]; }
  bool given(size_t i) const { return slots_[i] != nullptr; }

  // converter(obj) for parameter i; a failure keeps its exception and gets the
  // parameter's note.
  template <class Converter>
  auto convert(size_t i, Converter&& converter) const -> decltype(converter(nullptr)) {
    try {
      return converter(slots_[i]);
    } catch (...) {
      fail_with_note(i);
    }
  }

  // As convert, or `fallback` when the parameter was not given.
  template <class Converter, class T>
  auto convert_or(size_t i, T fallback, Converter&& converter) const
      -> decltype(converter(nullptr)) {
    if (slots_[i] == nullptr) return fallback;
    return convert(i, converter);
  }

 private:
  [[noreturn]] void fail_with_note(size_t i) const;

  const Signature& signature_;
  std::array<PyObject*, kMaxParams> slots_{};
};

// ---- Converters shared across the module. Each throws PyErrorSet (Python error
// ---- set) on failure.

// u32: an int or __index__ object in 0..4294967295, else OverflowError
// "out of range integral type conversion attempted"; non-integers raise TypeError.
uint32_t to_u32(PyObject* obj);
// to_u32 for a value that messages can name: an int outside 0..4294967295 is
// OverflowError "<name> must be in [0, 2**32), got <value>".
uint32_t to_u32_named(PyObject* obj, const std::string& name);
uint64_t to_u64(PyObject* obj);
int64_t to_i64(PyObject* obj);
// An exact float directly, anything else through __float__/__index__; str refused.
double to_f64(PyObject* obj);
// A Python bool or a NumPy boolean scalar.
bool to_bool(PyObject* obj);
// The text of the str keyword `parameter` (the choice keywords such as rounding and
// angle_unit); TypeError "<parameter> must be a str" for anything else. The view
// lives as long as `obj`.
std::string_view to_keyword_text(PyObject* obj, const char* parameter);

// Sequences: PySequence_Check or collections.abc.Sequence, not a str; elements are
// read by iteration with the length as a size hint.
void check_sequence(PyObject* obj);
template <class T, class Element>
std::vector<T> to_sequence(PyObject* obj, Element&& element) {
  // obj may be borrowed from a container that the Python code run below (__len__,
  // __iter__, an element's __index__) changes: keep it alive until we are done.
  const Ref held = Ref::borrow(obj);
  check_sequence(obj);
  std::vector<T> out;
  const Py_ssize_t hint = PyObject_LengthHint(obj, 0);
  if (hint < 0) throw_error_set();
  out.reserve(static_cast<size_t>(hint));
  Ref iterator = Ref::steal(PyObject_GetIter(obj));
  while (PyObject* item = PyIter_Next(iterator.get())) {
    Ref owned = Ref::steal(item);
    out.push_back(element(owned.get()));
  }
  if (PyErr_Occurred()) throw_error_set();
  return out;
}

inline std::vector<double> to_f64_sequence(PyObject* obj) {
  return to_sequence<double>(obj, to_f64);
}
inline std::vector<uint32_t> to_u32_sequence(PyObject* obj) {
  return to_sequence<uint32_t>(obj, to_u32);
}
inline std::vector<uint64_t> to_u64_sequence(PyObject* obj) {
  return to_sequence<uint64_t>(obj, to_u64);
}
inline std::vector<int64_t> to_i64_sequence(PyObject* obj) {
  return to_sequence<int64_t>(obj, to_i64);
}

// "'<type name>' object" as used in conversion messages.
std::string describe_type(PyObject* obj);
// TypeError "'<type name>' object cannot be converted to '<target>'".
[[noreturn]] void not_convertible(PyObject* obj, const char* target);
// ValueError "expected a <kind> of length 2, but got length <actual>".
[[noreturn]] void wrong_length(const char* kind, Py_ssize_t actual);

// A tuple (or subclass) of exactly two items, each converted by `element`.
template <class T, class Element>
std::pair<T, T> to_pair_tuple(PyObject* obj, Element&& element) {
  if (!PyTuple_Check(obj)) not_convertible(obj, "PyTuple");
  if (PyTuple_GET_SIZE(obj) != 2) wrong_length("tuple", PyTuple_GET_SIZE(obj));
  return {element(PyTuple_GET_ITEM(obj, 0)), element(PyTuple_GET_ITEM(obj, 1))};
}

}  // namespace tallyframe::py
