// The JSON-to-Python value builder: one pass from the reader's tokens to Python
// objects, with a per-call cache that makes every occurrence of a key text share
// one str.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/python.hpp"
#include "tallyframe/error.hpp"
#include "tallyframe/json_reader.hpp"

namespace tallyframe::py {

// Object keys of one call: unescaped key bytes -> str. Holds a reference to every
// str it made (released with the cache) and its own copy of the bytes. The strs
// are not interned with the interpreter.
class KeyCache {
 public:
  KeyCache();
  ~KeyCache();
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;

  // The cached str for `key` (borrowed; lives as long as the cache). Throws
  // PyErrorSet when a new str cannot be made.
  PyObject* get(const JsonString& key);

 private:
  struct Slot {
    uint64_t hash;
    uint32_t offset;
    uint32_t size;
    PyObject* str;  // nullptr: empty slot
  };
  void grow();

  std::vector<Slot> slots_;
  std::string bytes_;
  size_t count_ = 0;
};

// A new str from checked UTF-8 text.
PyObject* make_str(const JsonString& text);

// Builds Python values from a reader. Nesting counts against the reader's budget.
class ValueBuilder {
 public:
  ValueBuilder(JsonReader& reader, KeyCache& keys) : reader_(reader), keys_(keys) {}
  ~ValueBuilder() { drop_items(0); }
  ValueBuilder(const ValueBuilder&) = delete;
  ValueBuilder& operator=(const ValueBuilder&) = delete;

  // The value at the reader's position, as a new reference. Errors are the
  // reader's UserError (with its position); a list append or dict insertion that
  // the interpreter refuses becomes a reader error with the interpreter's text.
  PyObject* value();

 private:
  PyObject* array();
  PyObject* object();
  [[noreturn]] void refused();
  // Releases the items stacked above `base` (an array given up).
  void drop_items(size_t base);

  JsonReader& reader_;
  KeyCache& keys_;
  std::string scratch_;
  std::vector<PyObject*> items_;  // the items of the arrays being read, innermost last
  // The member count of the last object read at each of the first nesting depths
  // of objects: the size the next one there is made with.
  static constexpr size_t kShapeDepths = 16;
  uint32_t members_at_depth_[kShapeDepths] = {};
  size_t object_depth_ = 0;
};

// The Python value of a whole document; only whitespace may follow it. Errors:
// ValueError "JSON snapshot: <reader message>", or "JSON snapshot: trailing
// data: trailing characters at ..." for data after the value.
Ref build_python_value(const char* data, size_t size);

// Runs `body`; a reader error thrown by it gets "<label>: " in front.
template <class Body>
decltype(auto) with_label(std::string_view label, Body&& body) {
  try {
    return body();
  } catch (UserError& error) {
    error.message.insert(0, std::string(label) + ": ");
    throw;
  }
}

// Only whitespace after the top-level value, else "<label>: trailing data: ...".
void expect_end_labelled(JsonReader& reader, std::string_view label);

}  // namespace tallyframe::py
