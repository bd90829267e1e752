// load_document: one read of a file (or bytes already in memory) for every way the
// drop-ins load it, so that a FIFO or a pipe is read once and a file the store
// refuses is not read a second time.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "compact/compact_bbox.hpp"
#include "compact/path.hpp"
#include "compact/value_builder.hpp"
#include "lib/args.hpp"
#include "lib/guard.hpp"
#include "lib/interrupt.hpp"
#include "lib/registry.hpp"
#include "lib/types.hpp"
#include "tallyframe/compact.hpp"

namespace tallyframe::py {

extern const Function kLoadDocumentFunction;

namespace {

constexpr Parameter kLoadDocumentParams[] = {{"source"}, {"results", "False"}};

// What to try first: the ground-truth store, the results store, or none (None).
enum class StoreKind { kGroundTruth, kResults, kNone };

StoreKind to_store_kind(PyObject* obj) {
  if (obj == Py_None) return StoreKind::kNone;
  return to_bool(obj) ? StoreKind::kResults : StoreKind::kGroundTruth;
}

PyObject* to_source(PyObject* obj) {
  if (!PyUnicode_Check(obj) && !PyObject_CheckBuffer(obj))
    not_convertible(obj, "str or bytes-like object");
  return obj;
}

// A bytes-like object's bytes, held for the duration of a call.
class BufferView {
 public:
  explicit BufferView(PyObject* obj) {
    check_status(PyObject_GetBuffer(obj, &view_, PyBUF_SIMPLE));
  }
  ~BufferView() { PyBuffer_Release(&view_); }
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  const char* data() const { return static_cast<const char*>(view_.buf); }
  size_t size() const { return static_cast<size_t>(view_.len); }

 private:
  Py_buffer view_{};
};

// The document: the file at a str path, or a copy of a bytes-like object's bytes
// (the store keeps its snapshot, which must outlive the caller's object).
FileBuffer document_bytes(PyObject* source) {
  if (PyUnicode_Check(source)) {
    const std::string path(to_path(source));
    const SignalCheckpoint signals;
    return read_file_released(path);
  }
  const BufferView view(source);
  return file_buffer_of(std::string_view(view.data(), view.size()));
}

// The store of the document, or nullptr when the store does not take it (any
// reader error: string ids, captions, NaN, no "annotations", not JSON). The bytes
// move into the store only once it is complete.
PyObject* try_store(FileBuffer& file, bool results, Ref& dataset) {
  RecordColumns columns;
  try {
    JsonReader reader(file.begin(), file.size);
    if (results) {
      if (reader.peek() == '{') reader.fail_invalid_type("an array of detection results");
      read_record_array(reader, true, columns);
      dataset = Ref::steal(PyDict_New());
    } else {
      dataset = read_ground_truth(reader, columns);
    }
    reader.expect_end();
  } catch (const UserError&) {
    dataset = Ref();
    return nullptr;
  }
  auto* store = new CompactStore(make_compact_store(std::move(file), std::move(columns), results));
  return new_instance(compact_bbox_type(), store);
}

// Whether Python's json module may read a document that the native reader refused
// at `offset` with `message`: it takes NaN and Infinity tokens, lone surrogate
// escapes, numbers beyond double range and (up to its recursion limit) deeper
// nesting; everything else it refuses as well.
bool python_may_read(const char* data, size_t size, size_t offset, std::string_view message) {
  for (const char* kind : {"surrogate", "out of range", "recursion limit"}) {
    if (message.find(kind) != std::string_view::npos) return true;
  }
  const char* p = data + std::min(offset, size);
  const char* end = data + size;
  while (p != end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '-')) ++p;
  return p != end && (*p == 'N' || *p == 'I');
}

// The document as Python objects, `(value, None)`; or `(text, refusal)` when the
// native reader refuses what Python's json may read; else the reader's error.
PyObject* value_or_text(const char* data, size_t size) {
  JsonReader reader(data, size);
  KeyCache keys;
  try {
    // A syntax pass first, without the lock: a malformed document is refused
    // before any object is built for the part in front of its fault.
    without_gil([&] {
      reader.skip_value();
      reader.expect_end();
    });
    reader.seek(0);
    Ref value;
    {
      const GcPause pause;
      ValueBuilder builder(reader, keys);
      value = Ref::steal(builder.value());
    }
    reader.expect_end();
    return PyTuple_Pack(2, value.get(), Py_None);
  } catch (const UserError& error) {
    if (!python_may_read(data, size, reader.offset(), error.message)) throw;
    PyObject* text = PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), "strict");
    if (text == nullptr) {
      PyErr_Clear();
      throw;
    }
    Ref owned = Ref::steal(text);
    Ref refusal = Ref::steal(PyObject_CallFunction(PyExc_ValueError, "s#", error.message.data(),
                                                   static_cast<Py_ssize_t>(error.message.size())));
    return PyTuple_Pack(2, owned.get(), refusal.get());
  }
}

PyObject* load_document(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    const Arguments arguments(kLoadDocumentFunction.signature, args, nargs, kwnames);
    const StoreKind kind = arguments.convert_or(1, StoreKind::kGroundTruth, to_store_kind);
    PyObject* source = arguments.convert(0, to_source);
    if (kind == StoreKind::kNone && !PyUnicode_Check(source)) {
      // No store to outlive the call: the caller's bytes are read in place.
      const BufferView view(source);
      return value_or_text(view.data(), view.size());
    }
    FileBuffer file = document_bytes(source);
    if (kind != StoreKind::kNone) {
      Ref dataset;
      if (PyObject* store = try_store(file, kind == StoreKind::kResults, dataset)) {
        Ref instance = Ref::steal(store);
        return PyTuple_Pack(2, dataset.get(), instance.get());
      }
    }
    return value_or_text(file.begin(), file.size);
  });
}

}  // namespace

const Function kLoadDocumentFunction{
    {"load_document", nullptr, kLoadDocumentParams},
    "Load a JSON document once for every way of holding it.\n\n"
    "`source` is a path (str) or the document's bytes (a bytes-like object,\n"
    "copied). Returns `(dataset, store)` when the compact store takes the\n"
    "document (as `load_compact_bbox` with `results`; `results=None` skips\n"
    "the store); else `(value, None)`,\n"
    "the document as Python objects (as `load_json`); else, when the native\n"
    "reader refuses something Python's `json` module reads (NaN, Infinity,\n"
    "lone surrogates, numbers beyond double range, deep nesting),\n"
    "`(text, refusal)`: the document as a str and the reader's ValueError,\n"
    "not raised. Any other refusal raises that ValueError.",
    load_document};

const Area kDocumentArea{{}, kFunctionTable<&kLoadDocumentFunction>};

}  // namespace tallyframe::py
