// The `path` argument of the loaders (a Python str, handed to the OS as UTF-8) and
// the reading of their file.
#pragma once

#include <string>
#include <string_view>

#include "lib/args.hpp"
#include "lib/errors.hpp"
#include "lib/guard.hpp"
#include "tallyframe/file.hpp"

namespace tallyframe::py {

// The UTF-8 text of `obj` (borrowed from it); anything but a str (a pathlib.Path
// or bytes included) is a TypeError.
inline std::string_view to_path(PyObject* obj) {
  if (!PyUnicode_Check(obj)) not_convertible(obj, "str");
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(obj, &size);
  if (text == nullptr) throw_error_set();
  return {text, static_cast<size_t>(size)};
}

// read_whole_file with the interpreter lock released, so that a slow or blocked
// source holds up no other Python thread. Install a SignalCheckpoint first to let
// signals end the wait.
inline FileBuffer read_file_released(const std::string& path) {
  return without_gil([&] { return read_whole_file(path); });
}

}  // namespace tallyframe::py
