// Mapping of C++ failures to Python exceptions, and the exception notes.
#pragma once

#include <string_view>

#include "lib/python.hpp"

namespace tallyframe::py {

// The InternalFaultError type (derived from BaseException), created once.
PyObject* internal_fault_error_type();

// Translates the exception being handled (call only inside a catch block) into
// the pending Python exception:
//   PyErrorSet                 -> the error already set is kept
//   tallyframe::UserError      -> the Python type of its kind, with its message
//   tallyframe::InternalFault  -> InternalFaultError with its message
//   std::bad_alloc             -> MemoryError
//   std::length_error          -> MemoryError (a size beyond any container)
//   anything else              -> InternalFaultError
void set_error_from_current_exception();

// Attaches `note` to the pending exception with add_note (PEP 678). When that is
// not possible the exception is kept without the note.
void add_note_to_pending(std::string_view note);

// Raises `type` with `message` (sets the Python error and throws PyErrorSet).
[[noreturn]] void raise(PyObject* type, std::string_view message);

}  // namespace tallyframe::py
