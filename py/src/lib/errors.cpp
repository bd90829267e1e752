#include "lib/errors.hpp"

#include <atomic>
#include <new>
#include <stdexcept>
#include <string>

#include "tallyframe/error.hpp"

namespace tallyframe::py {
namespace {

constexpr const char kInternalFaultDoc[] =
    "Raised when native code called from Python hits an internal fault (a violated\n"
    "invariant of tallyframe itself, not a problem with the input).\n\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so that\n"
    "it propagates to the top instead of being swallowed by an ordinary\n"
    "`except Exception`.";

constexpr const char kGenericFault[] = "internal fault in tallyframe native code";

PyObject* exception_type(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kType:
      return PyExc_TypeError;
    case ErrorKind::kValue:
      return PyExc_ValueError;
    case ErrorKind::kKey:
      return PyExc_KeyError;
    case ErrorKind::kIndex:
      return PyExc_IndexError;
    case ErrorKind::kOs:
      return PyExc_OSError;
    case ErrorKind::kOverflow:
      return PyExc_OverflowError;
    case ErrorKind::kRuntime:
      return PyExc_RuntimeError;
  }
  return PyExc_SystemError;
}

void set_string(PyObject* type, std::string_view message) {
  PyObject* text =
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) return;  // the decoding error stays set
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

// OSError(errno, strerror, filename), which is the errno's own subclass
// (FileNotFoundError, IsADirectoryError, ...), as open() raises it.
void set_os_error(const UserError& error) {
  PyObject* filename = PyUnicode_DecodeFSDefaultAndSize(error.path.data(),
                                                        static_cast<Py_ssize_t>(error.path.size()));
  if (filename == nullptr) return;  // the decoding error stays set
  PyObject* text = PyUnicode_DecodeUTF8(error.message.data(),
                                        static_cast<Py_ssize_t>(error.message.size()), "replace");
  PyObject* exception = nullptr;
  if (text != nullptr) {
    exception = PyObject_CallFunction(PyExc_OSError, "iOO", error.os_error, text, filename);
    Py_DECREF(text);
  }
  Py_DECREF(filename);
  if (exception == nullptr) return;  // the call's error stays set
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
  Py_DECREF(exception);
}

}  // namespace

PyObject* internal_fault_error_type() {
  // Made by the exec step, once per process; never freed. Read on error paths,
  // where no lock is taken: an atomic, and a thread that finds it missing makes
  // one and keeps whichever was stored first.
  static std::atomic<PyObject*> type{nullptr};
  PyObject* known = type.load(std::memory_order_acquire);
  if (known != nullptr) return known;
  PyObject* made = PyErr_NewExceptionWithDoc("tallyframe._korrel.InternalFaultError",
                                             kInternalFaultDoc, PyExc_BaseException, nullptr);
  if (made == nullptr) {
    PyErr_Clear();
    return PyExc_SystemError;
  }
  if (!type.compare_exchange_strong(known, made, std::memory_order_acq_rel)) {
    Py_DECREF(made);
    return known;
  }
  return made;
}

void set_error_from_current_exception() {
  try {
    throw;
  } catch (const PyErrorSet&) {
    if (!PyErr_Occurred()) set_string(internal_fault_error_type(), kGenericFault);
  } catch (const UserError& error) {
    if (error.os_error != 0) {
      set_os_error(error);
    } else {
      set_string(exception_type(error.kind), error.message);
    }
  } catch (const InternalFault& fault) {
    set_string(internal_fault_error_type(), fault.message.empty() ? kGenericFault : fault.message);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    // A container asked for more than it can ever hold: the input is too large to
    // allocate, as bad_alloc says for merely too large.
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    set_string(internal_fault_error_type(), *error.what() ? error.what() : kGenericFault);
  } catch (...) {
    set_string(internal_fault_error_type(), kGenericFault);
  }
}

void add_note_to_pending(std::string_view note) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr) {
    PyObject* text = PyUnicode_FromStringAndSize(note.data(), static_cast<Py_ssize_t>(note.size()));
    PyObject* result = text ? PyObject_CallMethod(value, "add_note", "O", text) : nullptr;
    Py_XDECREF(text);
    if (result == nullptr) PyErr_Clear();  // no add_note (Python 3.10): keep the bare exception
    Py_XDECREF(result);
  }
  PyErr_Restore(type, value, traceback);
}

void raise(PyObject* type, std::string_view message) {
  set_string(type, message);
  throw_error_set();
}

}  // namespace tallyframe::py
