// ValueBuilder and KeyCache.
#include "compact/value_builder.hpp"

#include <cstring>

#include "tallyframe/error.hpp"

namespace tallyframe::py {
namespace {

constexpr size_t kInitialSlots = 256;  // room for 112 keys before the first growth

inline uint64_t hash_bytes(const char* p, size_t n) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xC2B2AE3D27D4EB4Full);
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
    p += 8;
    n -= 8;
  }
  if (n) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
  }
  h ^= h >> 29;
  return h;
}

// Object creation failed: the interpreter is out of memory or broken; that is
// not the document's fault.
[[noreturn]] void creation_failed() {
  PyErr_Clear();
  internal_fault("failed to create a Python object");
}

inline PyObject* created(PyObject* obj) {
  if (obj == nullptr) [[unlikely]]
    creation_failed();
  return obj;
}

// An empty dict with room for `members` keys. The presized constructor is the
// interpreter's own (its JSON decoder's peers use it too); below six keys the
// plain one is as large.
inline PyObject* new_dict(uint32_t members) {
#if PY_VERSION_HEX < 0x030F0000 && !defined(Py_LIMITED_API)
  if (members > 5) return _PyDict_NewPresized(static_cast<Py_ssize_t>(members));
#else
  (void)members;
#endif
  return PyDict_New();
}

}  // namespace

PyObject* make_str(const JsonString& text) {
  if (text.ascii) {
    PyObject* str = created(PyUnicode_New(static_cast<Py_ssize_t>(text.text.size()), 127));
    std::memcpy(PyUnicode_1BYTE_DATA(str), text.text.data(), text.text.size());
    return str;
  }
  return created(
      PyUnicode_DecodeUTF8(text.text.data(), static_cast<Py_ssize_t>(text.text.size()), nullptr));
}

KeyCache::KeyCache() : slots_(kInitialSlots, Slot{0, 0, 0, nullptr}) {}

KeyCache::~KeyCache() {
  for (const Slot& slot : slots_) Py_XDECREF(slot.str);
}

void KeyCache::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.size() * 2, Slot{0, 0, 0, nullptr});
  const size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (!slot.str) continue;
    size_t i = slot.hash & mask;
    while (slots_[i].str) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

PyObject* KeyCache::get(const JsonString& key) {
  const char* data = key.text.data();
  const size_t size = key.text.size();
  const uint64_t hash = hash_bytes(data, size);
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  for (;;) {
    Slot& slot = slots_[i];
    if (!slot.str) break;
    if (slot.hash == hash && slot.size == size &&
        std::memcmp(bytes_.data() + slot.offset, data, size) == 0)
      return slot.str;
    i = (i + 1) & mask;
  }
  PyObject* str = make_str(key);
  slots_[i] = Slot{hash, static_cast<uint32_t>(bytes_.size()), static_cast<uint32_t>(size), str};
  bytes_.append(data, size);
  if (++count_ * 16 > slots_.size() * 7) grow();
  return str;
}

void ValueBuilder::refused() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string text = "the interpreter refused a value";
  if (value) {
    if (PyObject* str = PyObject_Str(value)) {
      if (const char* utf8 = PyUnicode_AsUTF8(str)) text = utf8;
      Py_DECREF(str);
    }
  }
  PyErr_Clear();
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  reader_.fail_message(text);
}

PyObject* ValueBuilder::value() {
  const int c = reader_.peek();
  switch (c) {
    case '"': {
      std::string_view plain;
      if (reader_.read_plain_ascii(plain)) return make_str(JsonString{plain, true});
      return make_str(reader_.read_string(scratch_));
    }
    case '{':
      return object();
    case '[':
      return array();
    case 'n':
      reader_.read_null();
      Py_RETURN_NONE;
    case 't':
    case 'f':
      if (reader_.read_bool()) Py_RETURN_TRUE;
      Py_RETURN_FALSE;
    default:
      break;
  }
  if (c == '-' || static_cast<unsigned>(c - '0') < 10) {
    const JsonNumber n = reader_.read_number();
    switch (n.kind) {
      case JsonNumber::Kind::kU64:
        return created(PyLong_FromUnsignedLongLong(n.u64));
      case JsonNumber::Kind::kI64:
        return created(PyLong_FromLongLong(n.i64));
      case JsonNumber::Kind::kF64:
        return created(PyFloat_FromDouble(n.f64));
    }
  }
  reader_.fail_value_start(c);
}

// The items go to a stack shared by every array of the document and the list is
// made at its closing bracket with its exact size: appending one by one would grow
// (and copy) a list of many numbers several times over.
PyObject* ValueBuilder::array() {
  reader_.enter_array();
  const size_t base = items_.size();
  try {
    bool first = true;
    while (reader_.array_next(first)) items_.push_back(value());
    reader_.array_end();
  } catch (...) {
    drop_items(base);
    throw;
  }
  const size_t count = items_.size() - base;
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
  if (list == nullptr) [[unlikely]] {
    drop_items(base);
    creation_failed();
  }
  for (size_t i = 0; i < count; ++i)
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), items_[base + i]);
  items_.resize(base);
  return list;
}

void ValueBuilder::drop_items(size_t base) {
  for (size_t i = base; i < items_.size(); ++i) Py_DECREF(items_[i]);
  items_.resize(base);
}

// A dict made empty takes its first keys in a small table and is copied to a
// larger one as it fills; the objects of one array usually have as many members
// as the previous object at their depth, so the dict is made that large at once.
PyObject* ValueBuilder::object() {
  reader_.enter_object();
  const size_t depth = object_depth_++;
  const uint32_t expected = depth < kShapeDepths ? members_at_depth_[depth] : 0;
  Ref dict = Ref::steal(created(new_dict(expected)));
  uint32_t members = 0;
  bool first = true;
  while (reader_.object_next_key(first)) {
    std::string_view plain;
    PyObject* key = reader_.read_plain_ascii(plain) ? keys_.get(JsonString{plain, true})
                                                    : keys_.get(reader_.read_string(scratch_));
    reader_.object_colon();
    PyObject* item = value();
    const int status = PyDict_SetItem(dict.get(), key, item);
    Py_DECREF(item);
    if (status < 0) [[unlikely]]
      refused();
    ++members;
  }
  reader_.object_end();
  if (depth < kShapeDepths) members_at_depth_[depth] = members;
  --object_depth_;
  return dict.release();
}

void expect_end_labelled(JsonReader& reader, std::string_view label) {
  try {
    reader.expect_end();
  } catch (UserError& error) {
    error.message.insert(0, std::string(label) + ": trailing data: ");
    throw;
  }
}

Ref build_python_value(const char* data, size_t size) {
  constexpr std::string_view kLabel = "JSON snapshot";
  JsonReader reader(data, size);
  KeyCache keys;
  const GcPause pause;
  Ref value = with_label(kLabel, [&] {
    ValueBuilder builder(reader, keys);
    return Ref::steal(builder.value());
  });
  expect_end_labelled(reader, kLabel);
  return value;
}

}  // namespace tallyframe::py
