// load_json, parse_json_only and read_file_only.
#include <string>

#include "compact/path.hpp"
#include "compact/value_builder.hpp"
#include "lib/guard.hpp"
#include "lib/interrupt.hpp"
#include "lib/registry.hpp"
#include "tallyframe/file.hpp"

namespace tallyframe::py {

// Each body below checks its arguments against the signature held in its own Function object, and
// that object in turn names the body, so the objects are declared first. Without extern here the
// const definitions at the end would also have internal linkage.
extern const Function kLoadJsonFunction;
extern const Function kParseJsonOnlyFunction;
extern const Function kReadFileOnlyFunction;
namespace {

constexpr Parameter kPathParams[] = {{"path"}};

PyObject* load_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    const Arguments arguments(kLoadJsonFunction.signature, args, nargs, kwnames);
    const std::string path(arguments.convert(0, to_path));
    const SignalCheckpoint signals;
    const FileBuffer file = read_file_released(path);
    // The whole file is in memory before the first object is built. release() passes the one
    // reference that the Ref owns to the caller.
    return build_python_value(file.begin(), file.size).release();
  });
}

PyObject* parse_json_only(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    const Arguments arguments(kParseJsonOnlyFunction.signature, args, nargs, kwnames);
    // A copy of the path: the read and the check run without the lock, and error
    // labels must not read the caller's str then.
    const std::string path(arguments.convert(0, to_path));
    const SignalCheckpoint signals;
    const FileBuffer file = read_file_released(path);
    // The lock is released for this block, so nothing in it may create or touch a Python object;
    // it uses the file buffer, the reader and the copied path.
    without_gil([&] {
      JsonReader reader(file.begin(), file.size);
      // One value is checked here and the rest of the input after it: for the text [1] 2 this step
      // gets past [1], and the end check then refuses the 2. Both get the path, so that an error
      // can say which file it is about.
      with_label(path, [&] { reader.check_value(); });
      expect_end_labelled(reader, path);
    });
    return PyLong_FromSize_t(file.size);
  });
}

PyObject* read_file_only(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    const Arguments arguments(kReadFileOnlyFunction.signature, args, nargs, kwnames);
    const std::string path(arguments.convert(0, to_path));
    const SignalCheckpoint signals;
    size_t size = 0;
    {
      // The inner scope ends the buffer's life before the result is made, which is why the size is
      // copied out to a variable declared in front of it.
      const FileBuffer file = read_file_released(path);
      size = file.size;
    }
    return PyLong_FromSize_t(size);
  });
}

}  // namespace

const Function kLoadJsonFunction{
    {"load_json", nullptr, kPathParams},
    "Parse a JSON file into Python objects.\n\n"
    "Equivalent to `json.load(open(path))` for the subset JSON actually\n"
    "contains; duplicate object keys keep the last value, as CPython does.",
    load_json};

const Function kParseJsonOnlyFunction{
    {"parse_json_only", nullptr, kPathParams},
    "Read and parse the file, building nothing. Benchmarking only.\n\n"
    "It accepts and refuses what load_json does (the same checks of strings,\n"
    "numbers and nesting), and cuts the loader's cost in two: everything done\n"
    "here, load_json does too;\n"
    "what is left out is allocating the PyDict/PyList/PyFloat objects and hashing\n"
    "the keys. Timing the two side by side told us which half to work on, and\n"
    "the answer spoke against a vectorised tokenizer: the syntax pass was never\n"
    "the expensive half.",
    parse_json_only};

const Function kReadFileOnlyFunction{
    {"read_file_only", nullptr, kPathParams},
    "Read the file and nothing else. Benchmarking only: the floor both of the\n"
    "above sit on, so neither gets credited with the disk.",
    read_file_only};

const Area kJsonLoaderArea{
    {}, kFunctionTable<&kLoadJsonFunction, &kParseJsonOnlyFunction, &kReadFileOnlyFunction>};

}  // namespace tallyframe::py
