/*
 * Sorts the arguments of a vectorcall into one slot per declared parameter and converts Python
 * objects to C++ values. The Arguments constructor fills the slots from the positional arguments,
 * then from the keywords, then looks for required ones left empty; its errors are worded from the
 * Signature. The converters run afterwards, one slot at a time, and report failure by throwing
 * with a Python error set, to which Arguments::convert adds a note naming the parameter. Slots are
 * borrowed references, so an Arguments must not outlive the call that made it.
 */
#include "lib/args.hpp"

#include <climits>
#include <cstring>

#include "lib/once.hpp"
#include "tallyframe/error.hpp"

namespace tallyframe::py {
namespace {

size_t positional_count(const Signature& signature) {
  size_t n = 0;
  for (const Parameter& p : signature.params) n += !p.keyword_only;
  return n;
}

size_t required_count(const Signature& signature) {
  size_t n = 0;
  for (const Parameter& p : signature.params) n += p.default_text == nullptr;
  return n;
}

std::string quote(const char* name) { return std::string("'") + name + "'"; }

[[noreturn]] void type_error(const std::string& message) { raise(PyExc_TypeError, message); }

// A fourth positional argument to rotated_iou gives "takes 3 positional arguments but 4 were
// given"; with one required parameter out of two the text is "from 1 to 2".
[[noreturn]] void too_many_positional(const Signature& signature, Py_ssize_t given) {
  const size_t total = positional_count(signature);
  const size_t required = required_count(signature);
  std::string message = signature.qualified_name() + "() takes ";
  if (required == total) {
    message +=
        std::to_string(total) + (total == 1 ? " positional argument" : " positional arguments");
  } else {
    message += "from " + std::to_string(required) + " to " + std::to_string(total) +
               " positional arguments";
  }
  message += " but " + std::to_string(given) + (given == 1 ? " was given" : " were given");
  type_error(message);
}

[[noreturn]] void missing_required(const Signature& signature,
                                   const std::vector<const char*>& names) {
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    // Two names are joined as "'dt' and 'gt'", three as "'dt', 'gt', and 'iscrowd'".
    if (i > 0) list += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    list += quote(names[i]);
  }
  type_error(
      signature.qualified_name() + "() missing " + std::to_string(names.size()) +
      (names.size() == 1 ? " required positional argument: " : " required positional arguments: ") +
      list);
}

// The class is looked up once and kept. release() hands its reference to the static, so callers
// get a borrowed pointer.
PyObject* abc_sequence() {
  static OnceValue<PyObject*> sequence;
  return sequence.get([] {
    Ref module = Ref::steal(PyImport_ImportModule("collections.abc"));
    return Ref::steal(PyObject_GetAttrString(module.get(), "Sequence")).release();
  });
}

[[noreturn]] void u32_out_of_range() {
  raise(PyExc_OverflowError, "out of range integral type conversion attempted");
}

}  // namespace

std::string Signature::qualified_name() const {
  return owner ? std::string(owner) + "." + name : std::string(name);
}

std::string Signature::text_signature() const {
  std::string text = std::string(name) + "(";
  bool first = true;
  if (owner) {
    text += "$self";
    first = false;
  }
  bool keyword_marker = false;
  for (const Parameter& p : params) {
    if (!first) text += ", ";
    first = false;
    // The bare "*" is written once, before the first keyword-only parameter: "rotated_iou(dt, gt,
    // iscrowd, *, angle_unit='degrees', angle_sense='ccw')".
    if (p.keyword_only && !keyword_marker) {
      text += "*, ";
      keyword_marker = true;
    }
    text += p.name;
    if (p.default_text) text += std::string("=") + p.default_text;
  }
  return text + ")";
}

std::string docstring(const Signature& signature, const char* body) {
  // CPython recognises the signature by this exact separator; with any other text it would stay
  // part of the visible docstring.
  return signature.text_signature() + "\n--\n\n" + body;
}

Arguments::Arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames)
    : signature_(signature) {
  const size_t total = signature.params.size();
  // slots_ has a fixed size, so this must come before the first write to it.
  check(total <= kMaxParams, "too many parameters in a signature");
  if (nargs > static_cast<Py_ssize_t>(positional_count(signature)))
    too_many_positional(signature, nargs);
  // Keyword-only parameters come last, so positional argument i belongs to parameter i. No
  // reference is taken.
  for (Py_ssize_t i = 0; i < nargs; ++i) slots_[static_cast<size_t>(i)] = args[i];
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    // total stands for "no such parameter" until a name matches.
    size_t index = total;
    for (size_t i = 0; i < total; ++i) {
      if (PyUnicode_CompareWithASCIIString(key, signature.params[i].name) == 0) {
        index = i;
        break;
      }
    }
    if (index == total) {
      // The key may hold any Unicode text, so Python formats the message through %U.
      Ref text = Ref::steal(PyUnicode_FromFormat("%s() got an unexpected keyword argument '%U'",
                                                 signature.qualified_name().c_str(), key));
      PyErr_SetObject(PyExc_TypeError, text.get());
      throw_error_set();
    }
    // A filled slot was given by position or by an earlier keyword.
    if (slots_[index] != nullptr) {
      type_error(signature.qualified_name() + "() got multiple values for argument " +
                 quote(signature.params[index].name));
    }
    // Vectorcall puts keyword values right after the positional ones: with nargs = 2, the first
    // keyword's value is args[2].
    slots_[index] = args[nargs + k];
  }
  // Gathered in full before raising, so one error names every missing argument.
  std::vector<const char*> missing;
  for (size_t i = 0; i < total; ++i) {
    if (slots_[i] == nullptr && signature.params[i].default_text == nullptr) {
      missing.push_back(signature.params[i].name);
    }
  }
  if (!missing.empty()) missing_required(signature, missing);
}

// Runs inside the catch block of convert, where the exception is still current. It has to become
// the pending Python error before a note can be attached, and is then thrown on.
void Arguments::fail_with_note(size_t i) const {
  set_error_from_current_exception();
  add_note_to_pending(std::string("while processing '") + signature_.params[i].name + "'");
  throw_error_set();
}

std::string describe_type(PyObject* obj) {
  return std::string("'") + Py_TYPE(obj)->tp_name + "' object";
}

uint32_t to_u32(PyObject* obj) {
  Ref index = Ref::steal(PyNumber_Index(obj));
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // -1 is also a legal result, so only a pending error marks failure. An int too large for long
  // long sets overflow without raising and is caught by the next test: 4294967295 passes,
  // 4294967296 and -1 do not.
  if (value == -1 && PyErr_Occurred()) throw_error_set();
  if (overflow != 0 || value < 0 || value > 0xFFFFFFFFll) u32_out_of_range();
  return static_cast<uint32_t>(value);
}

uint32_t to_u32_named(PyObject* obj, const std::string& name) {
  Ref index = Ref::steal(PyNumber_Index(obj));
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (value == -1 && PyErr_Occurred()) throw_error_set();
  if (overflow == 0 && value >= 0 && value <= 0xFFFFFFFFll) return static_cast<uint32_t>(value);
  // The text comes from the Python int, not from value, so a number beyond long long, such as
  // 2**70, is still shown in full.
  Ref text = Ref::steal(PyObject_Str(index.get()));
  Ref message = Ref::steal(
      PyUnicode_FromFormat("%s must be in [0, 2**32), got %U", name.c_str(), text.get()));
  PyErr_SetObject(PyExc_OverflowError, message.get());
  throw_error_set();
}

uint64_t to_u64(PyObject* obj) {
  Ref index = Ref::steal(PyNumber_Index(obj));
  // Python itself raises OverflowError for a negative int or one above 2**64 - 1. That largest
  // value equals the error marker, hence the check for a pending error.
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_error_set();
  return value;
}

int64_t to_i64(PyObject* obj) {
  Ref index = Ref::steal(PyNumber_Index(obj));
  const long long value = PyLong_AsLongLong(index.get());
  if (value == -1 && PyErr_Occurred()) throw_error_set();
  return value;
}

double to_f64(PyObject* obj) {
  if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
  const double value = PyFloat_AsDouble(obj);  // refuses str with a TypeError of its own
  if (value == -1.0 && PyErr_Occurred()) throw_error_set();
  return value;
}

std::string_view to_keyword_text(PyObject* obj, const char* parameter) {
  if (!PyUnicode_Check(obj)) raise(PyExc_TypeError, std::string(parameter) + " must be a str");
  Py_ssize_t length = 0;
  const char* text = PyUnicode_AsUTF8AndSize(obj, &length);
  if (text == nullptr) throw_error_set();
  // The view points into the UTF-8 copy cached in the str, so nothing is freed here. Passing the
  // length keeps embedded NULs, and "cw" followed by a NUL does not match 'cw'.
  return {text, static_cast<size_t>(length)};
}

bool to_bool(PyObject* obj) {
  if (PyBool_Check(obj)) return obj == Py_True;
  const char* name = Py_TYPE(obj)->tp_name;
  // Matching by type name needs no NumPy header; NumPy 2 says "numpy.bool", older releases
  // "numpy.bool_". Anything else is refused, including the ints 0 and 1.
  if (std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0) {
    const int truth = PyObject_IsTrue(obj);
    check_status(truth);
    return truth != 0;
  }
  not_convertible(obj, "bool");
}

void check_sequence(PyObject* obj) {
  // Tested first because a str passes PySequence_Check and would be read as its characters.
  if (PyUnicode_Check(obj)) type_error("a str is not accepted where a sequence is required");
  if (PySequence_Check(obj)) return;
  // Reached by objects without the sequence protocol, such as a set, which is refused. A failed
  // check gives -1, which would count as true below, so check_status comes first.
  const int is_sequence = PyObject_IsInstance(obj, abc_sequence());
  check_status(is_sequence);
  if (!is_sequence) not_convertible(obj, "Sequence");
}

void not_convertible(PyObject* obj, const char* target) {
  type_error(describe_type(obj) + " cannot be converted to '" + target + "'");
}

void wrong_length(const char* kind, Py_ssize_t actual) {
  raise(PyExc_ValueError, std::string("expected a ") + kind + " of length 2, but got length " +
                              std::to_string(actual));
}

}  // namespace tallyframe::py
