// lvis_select and the LvisSelection class: the detections of a results store that
// LVIS federated evaluation sees, chosen from the store's columns.
//
// The order of the rules is LVIS's: caps first, over every detection of an image
// (or of a category), whatever its category; the federated filter after them.
#include "compact/lvis_selection.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "compact/annotation_lists.hpp"
#include "compact/compact_bbox.hpp"
#include "compact/lvis_args.hpp"
#include "compact/value_builder.hpp"
#include "lib/args.hpp"
#include "lib/guard.hpp"
#include "lib/numpy.hpp"
#include "lib/once.hpp"
#include "lib/registry.hpp"
#include "tallyframe/snapshot_readers.hpp"

namespace tallyframe::py {

extern const Function kLvisSelectFunction;
extern const Function kLvisGroundTruthFunction;
extern const Function kSelectionAnnotationsMethod;

namespace {

using SelectionInstance = Instance<LvisSelectionState>;

// The cast is unchecked, so self must be an LvisSelection. The type's own methods get this from
// Python; lvis_selection_of compares the type first.
const LvisSelectionState& selection_of(PyObject* self) {
  return *reinterpret_cast<SelectionInstance*>(self)->state;
}
BorrowFlag& borrow_of(PyObject* self) { return reinterpret_cast<SelectionInstance*>(self)->borrow; }

// ---- arguments

PyObject* to_results_store(PyObject* obj) {
  const CompactStore* store = compact_store_of(obj);
  if (store == nullptr) not_convertible(obj, "CompactBbox");
  // The object is returned rather than its store, because lvis_select needs it for the borrow flag
  // and for the reference that the selection keeps.
  if (!store->is_results) raise(PyExc_ValueError, "a results store is required");
  return obj;
}

// ---- selection

// Highest score first, NaN below every number; a stable sort keeps file order
// among equal scores, as the reference's sort does.
bool scores_before(double a, double b) {
  // Both NaN tests must come before the comparison. A plain a > b is false whenever NaN takes
  // part, so NaN would tie with every number and the order would no longer be the strict weak
  // ordering that std::stable_sort requires. Two NaNs give false both ways and so count as equal.
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

// Cuts `bucket` (positions in file order) to its `cap` best-scoring entries.
void keep_best(std::vector<size_t>& bucket, const std::vector<CompactRow>& rows, uint64_t cap) {
  // A bucket within its cap stays in file order while a cut one is left in score order. Callers
  // may therefore rely on which positions remain, but not on their order.
  if (bucket.size() <= cap) return;
  // With cap 2 and positions 3, 5, 8 scored 0.4, 0.9, 0.4, the sort gives 5, 3, 8 and the cut
  // leaves 5 and 3: the tie goes to the earlier position.
  std::stable_sort(bucket.begin(), bucket.end(),
                   [&](size_t a, size_t b) { return scores_before(rows[a].score, rows[b].score); });
  bucket.resize(static_cast<size_t>(cap));
}

// Clears kept[p] for every detection beyond the `cap` best of its category.
void cap_categories(const std::vector<CompactRow>& rows, uint64_t cap, std::vector<uint8_t>& kept) {
  // Each position falls in exactly one category, so the map's unspecified iteration order has no
  // effect on the flags.
  std::unordered_map<int64_t, std::vector<size_t>> by_category;
  for (size_t p = 0; p < rows.size(); ++p) by_category[rows[p].category_id].push_back(p);
  for (auto& entry : by_category) {
    std::vector<size_t>& bucket = entry.second;
    if (bucket.size() <= cap) continue;
    // The whole category is cleared first and the survivors are set again afterwards, because
    // keep_best shortens the bucket and the positions it drops can't be looked up any more.
    for (const size_t p : bucket) kept[p] = 0;
    keep_best(bucket, rows, cap);
    for (const size_t p : bucket) kept[p] = 1;
  }
}

// The category cap runs over the entire store, unlisted images included; the image cap then counts
// what is left. A detection removed by the final filter still used up a place. With max_det 2 and
// one image's scores 0.9 (category 1), 0.8 (category 2) and 0.7 (category 1), where just category
// 1 is allowed, the result is the 0.9 alone: the 0.7 does not move up.
std::vector<size_t> select(const CompactStore& store, const std::vector<int64_t>& image_ids,
                           const IdSet& categories, const Verified& verified,
                           DetectionCap per_image, DetectionCap per_category) {
  const std::vector<CompactRow>& rows = store.rows;
  std::vector<uint8_t> kept(rows.size(), 1);
  if (per_category.capped) cap_categories(rows, per_category.value, kept);

  // One slot per evaluated image: listed in image_ids (once) and in verified.
  std::unordered_map<int64_t, uint32_t> slot_of;
  // These pointers lead into the caller's verified map, which has to stay alive and unchanged
  // until the function returns.
  std::vector<const IdSet*> allowed;
  for (const int64_t image : image_ids) {
    const auto found = verified.find(image);
    // An image with no entry in verified gets no slot, so none of its detections can be selected.
    if (found == verified.end()) continue;
    // The slot number is the index that the following push_back will fill. For image_ids 7, 7, 9,
    // all verified, 7 gets slot 0, the second 7 is refused by emplace and adds nothing, and 9 gets
    // slot 1.
    if (slot_of.emplace(image, static_cast<uint32_t>(allowed.size())).second)
      allowed.push_back(&found->second);
  }
  std::vector<std::vector<size_t>> by_image(allowed.size());
  for (size_t p = 0; p < rows.size(); ++p) {
    if (!kept[p]) continue;
    const auto slot = slot_of.find(rows[p].image_id);
    // Rows are visited in file order, which gives keep_best the ordered buckets it needs to settle
    // ties.
    if (slot != slot_of.end()) by_image[slot->second].push_back(p);
  }
  std::vector<size_t> selection;
  for (size_t s = 0; s < by_image.size(); ++s) {
    std::vector<size_t>& bucket = by_image[s];
    if (per_image.capped) keep_best(bucket, rows, per_image.value);
    for (const size_t p : bucket) {
      const int64_t category = rows[p].category_id;
      // Both tests are needed: the first limits the result to the evaluated categories, the second
      // to those verified for this very image.
      if (categories.count(category) && allowed[s]->count(category)) selection.push_back(p);
    }
    // Swapping with an empty vector gives the bucket's memory back at once; clear() would keep its
    // capacity until the end.
    std::vector<size_t>().swap(bucket);
  }
  // Positions arrive image by image and, within a cut bucket, by score. Sorting restores file
  // order, which selection_annotations depends on when it matches positions in one forward pass.
  // No position occurs twice, since each row goes into one bucket at most.
  std::sort(selection.begin(), selection.end());
  return selection;
}

constexpr Parameter kSelectParams[] = {{"results"},        {"image_ids"},
                                       {"categories"},     {"verified"},
                                       {"max_det", "300"}, {"max_det_per_cat", "None"}};

PyObject* lvis_select(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    const Arguments arguments(kLvisSelectFunction.signature, args, nargs, kwnames);
    PyObject* results = arguments.convert(0, to_results_store);
    const std::vector<int64_t> image_ids = arguments.convert(1, to_i64_sequence);
    const IdSet categories = arguments.convert(2, to_id_set);
    const Verified verified = arguments.convert(3, to_verified);
    const DetectionCap per_image =
        arguments.convert_or(4, DetectionCap{true, 300}, to_detection_cap);
    const DetectionCap per_category =
        arguments.convert_or(5, DetectionCap{false, 0}, to_detection_cap);
    // All arguments are already C++ values at this point, apart from the store object itself,
    // whose rows are read under this access.
    const SharedAccess access(*compact_borrow_of(results));
    auto* state = new LvisSelectionState;
    try {
      state->positions = select(*compact_store_of(results), image_ids, categories, verified,
                                per_image, per_category);
    } catch (...) {
      // Until new_instance takes the state, this function owns the raw pointer and has to delete
      // it when the selection throws.
      delete state;
      throw;
    }
    // The positions mean something only together with their store, so the selection keeps a strong
    // reference to it. It is taken after select has succeeded, so the cleanup above has no
    // reference to give back.
    state->store_object = Py_NewRef(results);
    return new_instance(lvis_selection_type(), state);
  });
}

// ---- the ground truth's side of the federated protocol

PyObject* to_ground_truth_store(PyObject* obj) {
  const CompactStore* store = compact_store_of(obj);
  if (store == nullptr) not_convertible(obj, "CompactBbox");
  if (store->is_results) raise(PyExc_ValueError, "a ground-truth store is required");
  return obj;
}

// Per annotation, the truth value of its "ignore" member (false when absent), as
// Python's bool() gives it. Annotations written as arrays have no such member.
std::vector<uint8_t> ignore_flags(const CompactStore& store) {
  // Flags run parallel to store.rows. Starting from 0 covers annotations without the member and
  // those that are not objects.
  std::vector<uint8_t> flags(store.rows.size(), 0);
  AnnotationWalk walk(store);
  JsonReader& reader = walk.reader();
  KeyCache keys;
  ValueBuilder builder(reader, keys);
  std::string scratch;
  for (size_t p = 0; p < store.rows.size() && walk.next(); ++p) {
    if (reader.peek() != '{') {
      // The value has to be consumed even when it is of no interest, because the walk goes on from
      // where the reader stands.
      reader.skip_value();
      continue;
    }
    reader.enter_object();
    bool first = true;
    while (reader.object_next_key(first)) {
      const bool ignore = reader.read_string(scratch).text == "ignore";
      reader.object_colon();
      if (!ignore) {
        // Other members are passed over without building Python objects for them.
        reader.skip_value();
        continue;
      }
      Ref value = Ref::steal(builder.value());
      // Python's rules apply: 1, "no" and [0] count as true; 0, null and [] as false. The flag is
      // assigned each time the key occurs, so with a repeated "ignore" the last one wins, as in a
      // Python dict.
      const int truth = PyObject_IsTrue(value.get());
      if (truth < 0) throw_error_set();
      flags[p] = truth ? 1 : 0;
    }
    reader.object_end();
  }
  return flags;
}

constexpr Parameter kGroundTruthParams[] = {{"gt"}, {"image_ids"}, {"cat_ids"}};

// (positive, ignore): for each of image_ids the set of its ground truth's
// categories among cat_ids, and the ignore flag of every evaluated annotation
// (image and category listed) in file order: the rows an Evaluator reads from the store.
PyObject* lvis_ground_truth(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    const Arguments arguments(kLvisGroundTruthFunction.signature, args, nargs, kwnames);
    PyObject* gt = arguments.convert(0, to_ground_truth_store);
    const std::vector<int64_t> image_ids = arguments.convert(1, to_i64_sequence);
    const std::vector<int64_t> cat_ids = arguments.convert(2, to_i64_sequence);
    const SharedAccess access(*compact_borrow_of(gt));
    const CompactStore& store = *compact_store_of(gt);
    const IdSet categories(cat_ids.begin(), cat_ids.end());
    std::unordered_map<int64_t, IdSet> positive;
    // Every listed image gets an entry up front. An image without ground truth thus appears in the
    // result with an empty set, and the at() call further down always finds its key. Repeated ids
    // change nothing here.
    for (const int64_t image : image_ids) positive.emplace(image, IdSet{});
    const std::vector<uint8_t> ignore = ignore_flags(store);

    Ref flags = Ref::steal(PyList_New(0));
    // With no categories the loop would skip every row, so the pass is saved and the flag list
    // stays empty.
    if (!categories.empty()) {
      for (size_t p = 0; p < store.rows.size(); ++p) {
        const CompactRow& row = store.rows[p];
        const auto found = positive.find(row.image_id);
        // The flag is appended under the same condition that adds the category, so the list has
        // one entry per evaluated annotation, not one per row of the store.
        if (found == positive.end() || !categories.count(row.category_id)) continue;
        found->second.insert(row.category_id);
        // PyList_Append takes its own reference, so the borrowed True or False can be passed as it
        // is.
        check_status(PyList_Append(flags.get(), ignore[p] ? Py_True : Py_False));
      }
    }
    Ref sets = Ref::steal(PyDict_New());
    // Walking image_ids instead of the map gives the dict the caller's order. A repeated id builds
    // an equal set again and replaces the first.
    for (const int64_t image : image_ids) {
      Ref key = Ref::steal(PyLong_FromLongLong(image));
      Ref set = Ref::steal(PySet_New(nullptr));
      for (const int64_t category : positive.at(image)) {
        Ref item = Ref::steal(PyLong_FromLongLong(category));
        check_status(PySet_Add(set.get(), item.get()));
      }
      check_status(PyDict_SetItem(sets.get(), key.get(), set.get()));
    }
    return PyTuple_Pack(2, sets.get(), flags.get());
  });
}

// ---- methods and properties

// The selected detections as result dicts in file order, with "area" (box area),
// "iscrowd" (0) and "id" (file position + 1, the store's implied id).
PyObject* selection_annotations(PyObject* self, PyObject*) {
  return guarded([&] {
    const SharedAccess access(borrow_of(self));
    const LvisSelectionState& selection = selection_of(self);
    const CompactStore& store = *compact_store_of(selection.store_object);
    // The selection and its store have separate borrow flags, and both are held because positions
    // come from one and JSON text from the other.
    const SharedAccess store_access(*compact_borrow_of(selection.store_object));
    const std::vector<size_t>& positions = selection.positions;
    // The list starts with null slots, which are filled from the front as selected elements are
    // met.
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(positions.size())));

    JsonReader reader(store.snapshot.begin(), store.snapshot.size);
    if (reader.peek() != '[') reader.fail_invalid_type("a detection annotation array");
    reader.enter_array();
    const GcPause pause;
    KeyCache keys;
    ValueBuilder builder(reader, keys);
    size_t next = 0;
    bool first = true;
    // The snapshot loaded cleanly once: reading stops after the last selected element.
    for (size_t p = 0; p < store.rows.size() && next < positions.size(); ++p) {
      if (!reader.array_next(first)) {
        reader.unwind_array();
        reader.fail_message("missing selected annotation");
      }
      // This match relies on ascending positions. For positions 1 and 3, elements 0 and 2 are
      // skipped, 1 and 3 are built into slots 0 and 1, and the loop ends without reading element
      // 4.
      if (positions[next] != p) {
        reader.skip_value();
        continue;
      }
      // PyList_SET_ITEM takes over the reference that the builder returns, so there is nothing to
      // release here.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(next), builder.value());
      ++next;
    }
    // If positions were left over, the list would still hold null slots; this stops it from
    // reaching the code below or the caller.
    check(next == positions.size(), "selection beyond the store");
    prepare_results_in_place(list.get());
    for (size_t s = 0; s < positions.size(); ++s) {
      // The id comes from the place in the file, not in the selection: positions 1 and 3 give ids
      // 2 and 4.
      Ref id = Ref::steal(PyLong_FromSize_t(positions[s] + 1));
      check_status(PyObject_SetItem(PyList_GET_ITEM(list.get(), static_cast<Py_ssize_t>(s)),
                                    id_key(), id.get()));
    }
    return list.release();
  });
}

PyObject* count_property(PyObject* self, void*) {
  return guarded([&] {
    const SharedAccess access(borrow_of(self));
    return PyLong_FromSize_t(selection_of(self).positions.size());
  });
}

PyObject* positions_property(PyObject* self, void*) {
  return guarded([&] {
    const SharedAccess access(borrow_of(self));
    const std::vector<size_t>& positions = selection_of(self).positions;
    // The array is made from a converted copy, so writing to it in Python leaves the selection as
    // it was.
    std::vector<int64_t> copy(positions.begin(), positions.end());
    const auto n = static_cast<npy_intp>(copy.size());
    return array_from_vector(std::move(copy), {n});
  });
}

PyObject* store_property(PyObject* self, void*) {
  // A getter must return a reference that the caller owns, hence the new one; the selection keeps
  // its own.
  return guarded([&] { return Py_NewRef(selection_of(self).store_object); });
}

PyObject* selection_repr(PyObject* self) {
  return guarded([&] {
    const size_t n = selection_of(self).positions.size();
    return PyUnicode_FromFormat("LvisSelection(%zu detection%s)", n, n == 1 ? "" : "s");
  });
}

// The null second function in each row means there is no setter, so the properties are read-only;
// the all-null row ends the table.
PyGetSetDef kProperties[] = {
    {"count", count_property, nullptr, nullptr, nullptr},
    {"positions", positions_property, nullptr, nullptr, nullptr},
    {"store", store_property, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyTypeObject* lvis_selection_type() {
  // Made once per process (the exec step makes it first); never freed.
  static OnceValue<PyTypeObject*> type;
  return type.get([] {
    // The finished type keeps pointing into its method table, so the table is static and lasts as
    // long as the type does.
    static PyMethodDef methods[] = {
        *method_def(kSelectionAnnotationsMethod),
        {nullptr, nullptr, 0, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<LvisSelectionState>)},
        {Py_tp_methods, methods},
        {Py_tp_getset, kProperties},
        {Py_tp_repr, reinterpret_cast<void*>(selection_repr)},
        {Py_tp_doc, const_cast<char*>("The detections of a results store that LVIS evaluation "
                                      "sees (lvis_select); an Evaluator reads it as dt_anns.")},
        {0, nullptr},
    };
    static PyType_Spec type_spec = {"tallyframe._korrel.LvisSelection", sizeof(SelectionInstance),
                                    0, Py_TPFLAGS_DEFAULT, slots};
    return create_heap_type(type_spec, false);
  });
}

const LvisSelectionState* lvis_selection_of(PyObject* obj) {
  // An exact comparison is enough, because the type is created without the base-type flag and
  // Python code can't subclass it. The returned pointer is borrowed from obj and must not be used
  // after obj is gone.
  return Py_TYPE(obj) == lvis_selection_type() ? &selection_of(obj) : nullptr;
}

const Function kLvisSelectFunction{
    {"lvis_select", nullptr, kSelectParams},
    "The detections of the results store that LVIS federated evaluation sees:\n"
    "at most max_det per image and max_det_per_cat per category (None: no cap;\n"
    "highest scores first, ties in file order), then only those of the listed\n"
    "images in categories that are in `categories` and verified for the image.",
    lvis_select};

const Function kLvisGroundTruthFunction{
    {"lvis_ground_truth", nullptr, kGroundTruthParams},
    "The ground truth's part of LVIS federated evaluation, from a ground-truth\n"
    "store: a dict of the categories present in each of image_ids (among\n"
    "cat_ids), and the ignore flag of each annotation an Evaluator reads from the\n"
    "store for these ids, in file order.",
    lvis_ground_truth};

const Function kSelectionAnnotationsMethod{
    {"annotations", "LvisSelection", {}}, "", nullptr, selection_annotations};

const Class kLvisSelectionClass{"LvisSelection", lvis_selection_type};

const Area kLvisSelectionArea{kClassTable<&kLvisSelectionClass>,
                              kFunctionTable<&kLvisSelectFunction, &kLvisGroundTruthFunction>};

}  // namespace tallyframe::py
