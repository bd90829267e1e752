// The core's two error types and the `check` helper.
//
// UserError   - bad input that the caller can act on; carries the kind of Python
//               exception it maps to and the exact message.
// InternalFault - a violated internal invariant; surfaces in Python as
//               InternalFaultError. Never used for input the caller controls.
// Cancelled   - work stopped from outside (see StopScope in thread_pool.hpp); the
//               one who asked for the stop knows why and reports it.
//
// Both are plain structs thrown by value; only py/src/lib translates them.
#pragma once

#include <string>
#include <utility>

namespace tallyframe {

enum class ErrorKind {
  kType,      // TypeError: a value of the wrong kind
  kValue,     // ValueError: right kind, bad content (also every JSON error)
  kKey,       // KeyError: a required key or id is missing
  kIndex,     // IndexError: an empty selection
  kOs,        // OSError: a file that cannot be read
  kOverflow,  // OverflowError: an integer out of its target range
  kRuntime,   // RuntimeError: a borrow conflict
};

struct UserError {
  ErrorKind kind;
  std::string message;
  // kOs from a system call: its errno and the path it was given (the message is
  // then the system's description of the errno).
  int os_error = 0;
  std::string path;
};

struct InternalFault {
  std::string message;
};

struct Cancelled {};

[[noreturn]] inline void fail(ErrorKind kind, std::string message) {
  throw UserError{kind, std::move(message), 0, {}};
}

[[noreturn]] inline void internal_fault(std::string message) {
  throw InternalFault{std::move(message)};
}

// Internal invariant: throws InternalFault (never aborts) when `condition` is false.
inline void check(bool condition, const char* what) {
  if (!condition) [[unlikely]]
    internal_fault(what);
}

}  // namespace tallyframe
