// load_compact_bbox and the CompactBbox class: the Python face of the compact
// store (columns in core, see tallyframe/compact.hpp).
#include "compact/compact_bbox.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "compact/annotation_lists.hpp"
#include "compact/lvis_args.hpp"
#include "compact/path.hpp"
#include "compact/value_builder.hpp"
#include "lib/args.hpp"
#include "lib/guard.hpp"
#include "lib/interrupt.hpp"
#include "lib/numpy.hpp"
#include "lib/once.hpp"
#include "lib/registry.hpp"
#include "lib/types.hpp"
#include "tallyframe/compact.hpp"
#include "tallyframe/snapshot_readers.hpp"

namespace tallyframe::py {

// Loads annotation files into a CompactStore and serves Python from it. load_compact_bbox keeps
// the file's bytes as the store's snapshot beside columns of ids, scores and boxes. Questions
// about ids and counts are answered from the columns, while annotations and lvis_annotations parse
// the snapshot again to make dicts. Row p of the columns is record p of the snapshot, and the
// selection code depends on that. Methods and properties take shared access on the instance's
// borrow flag before they touch the store.
extern const Function kLoadCompactBboxFunction;

// Declared ahead because several methods read their own signature from these objects, while the
// definitions near the end hold pointers to the methods.
extern const Function kAnnotationsMethod;
extern const Function kValidImagesMethod;
extern const Function kLvisAnnotationsMethod;
extern const Function kColumnsMethod;
extern const Function kCategoryCountsMethod;
extern const Function kSegmentationCountMethod;

namespace {

using CompactInstance = Instance<CompactStore>;

// The cast is unchecked: self must be a CompactBbox. Method calls guarantee that, and
// compact_store_of compares the type first.
const CompactStore& store_of(PyObject* self) {
  return *reinterpret_cast<CompactInstance*>(self)->state;
}
BorrowFlag& borrow_of(PyObject* self) { return reinterpret_cast<CompactInstance*>(self)->borrow; }

}  // namespace

// Ground-truth file: the top-level object's members become the dataset dict,
// except "annotations", whose records go to the columns.
Ref read_ground_truth(JsonReader& reader, RecordColumns& columns) {
  const int c = reader.peek();
  // Empty input gets an end-of-file error, and any other wrong start a type error.
  if (c == JsonReader::kEnd) reader.fail_peek(JsonError::kEofWhileParsingValue);
  if (c != '{') reader.fail_invalid_type("COCO dataset");
  reader.enter_object();
  Ref dataset = Ref::steal(PyDict_New());
  const GcPause pause;
  KeyCache keys;
  ValueBuilder builder(reader, keys);
  std::string scratch;
  bool seen_annotations = false;
  bool first = true;
  while (reader.object_next_key(first)) {
    const JsonString key = reader.read_string(scratch);
    if (key.text == "annotations") {
      // Both arrays would land in the same columns, whereas a Python dict would keep just the last
      // one, so a second array is refused.
      if (seen_annotations) {
        reader.unwind_object();
        reader.fail_message("duplicate annotation arrays require ordinary JSON loading");
      }
      seen_annotations = true;
      reader.object_colon();
      read_record_array(reader, false, columns);
      Ref name = Ref::steal(make_str(key));
      // None holds the place of the records, so the key stays in the dataset at its position in
      // the file's key order.
      check_status(PyDict_SetItem(dataset.get(), name.get(), Py_None));
      continue;
    }
    Ref name = Ref::steal(make_str(key));
    reader.object_colon();
    Ref value = Ref::steal(builder.value());
    // A repeated key other than "annotations" keeps its last value, as with Python's json module.
    check_status(PyDict_SetItem(dataset.get(), name.get(), value.get()));
  }
  reader.object_end();
  // Can be decided only after the closing brace, since the array may be the last member.
  if (!seen_annotations) reader.fail_message("missing annotations");
  return dataset;
}

namespace {

constexpr Parameter kLoadParams[] = {{"path"}, {"results", "False"}};

PyObject* load_compact_bbox(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    const Arguments arguments(kLoadCompactBboxFunction.signature, args, nargs, kwnames);
    const std::string path(arguments.convert(0, to_path));
    const bool results = arguments.convert_or(1, false, to_bool);
    // Made before the file is read, so a failure here costs no loading and leaves no store to
    // free.
    PyTypeObject* type = compact_bbox_type();
    const SignalCheckpoint signals;
    FileBuffer file = read_file_released(path);
    Ref dataset;
    CompactStore* store;
    if (results) {
      // Results are a bare array without dataset members, so the first element of the returned
      // pair is an empty dict.
      dataset = Ref::steal(PyDict_New());
      store = new CompactStore(load_compact_results(std::move(file)));
    } else {
      // The reader works on the file's own buffer, so reading has to be finished, expect_end
      // included, before the file is moved into the store.
      JsonReader reader(file.begin(), file.size);
      RecordColumns columns;
      dataset = read_ground_truth(reader, columns);
      // Refuses anything that follows the top-level object.
      reader.expect_end();
      store = new CompactStore(make_compact_store(std::move(file), std::move(columns), false));
    }
    Ref instance = Ref::steal(new_instance(type, store));
    return PyTuple_Pack(2, dataset.get(), instance.get());
  });
}

// ---- methods

// Results read without boxes: the dicts get the box and area that the store
// derived (the COCO loader's), ids from 1 in list order and no crowd; the ids of
// lvis_annotations are set afterwards. Rotated boxes get their box's area where
// they have none. positions[i]: the store row of item i.
void prepare_derived_results(PyObject* list, const CompactStore& store,
                             const std::vector<size_t>& positions) {
  static OnceValue<std::array<PyObject*, 3>> keys;
  const auto [bbox_key, area_key, iscrowd_key] =
      keys.get([] { return std::array{interned("bbox"), interned("area"), interned("iscrowd")}; });
  // Rotated results take the gentler path below, where a given area is kept; otherwise bbox and
  // area are overwritten with the store's values.
  const bool rotated = !store.rotated.empty();
  for (size_t i = 0; i < positions.size(); ++i) {
    PyObject* item = PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i));
    // Two indexes are in play: i is the place in the list, positions[i] the row in the columns.
    // With positions {4, 1}, the first dict gets the area of row 4.
    Ref area = Ref::steal(PyFloat_FromDouble(store.areas[positions[i]]));
    Ref id = Ref::steal(PyLong_FromSize_t(i + 1));
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (rotated) {
      // The box stays as written; an "area" given stays too.
      if (!PyDict_Check(item)) not_convertible(item, "PyDict");
      // PyDict_SetDefault returns a borrowed pointer, or null on an error, which is turned into
      // the 0 or -1 that check_status expects.
      check_status(PyDict_SetDefault(item, area_key, area.get()) != nullptr ? 0 : -1);
    } else {
      const Bbox& b = (*store.bboxes)[positions[i]];
      Ref box = Ref::steal(Py_BuildValue("[dddd]", b.x, b.y, b.w, b.h));
      check_status(PyObject_SetItem(item, bbox_key, box.get()));
      check_status(PyObject_SetItem(item, area_key, area.get()));
    }
    check_status(PyObject_SetItem(item, id_key(), id.get()));
    // The COCO loader marks no crowd on results that take their box from keypoints.
    if (store.result_kind != ResultKind::kKeypoints)
      check_status(PyObject_SetItem(item, iscrowd_key, zero.get()));
  }
}

PyObject* annotations(PyObject* self, PyObject*) {
  return guarded([&] {
    const SharedAccess access(borrow_of(self));
    const CompactStore& store = store_of(self);
    // Parses the snapshot afresh on each call, so the caller may change the dicts without touching
    // the store or an earlier result.
    Ref value = build_python_value(store.snapshot.begin(), store.snapshot.size);
    if (!store.is_results) {
      PyObject* list = PyDict_GetItemString(value.get(), "annotations");
      check(list != nullptr, "ground-truth snapshot without annotations");
      // The list is borrowed from the dict, which is released on return, so it needs a reference
      // of its own.
      return Ref::borrow(list).release();
    }
    if (!PyList_Check(value.get())) not_convertible(value.get(), "list");
    // Without an area column, areas come from each dict's own bbox by Python arithmetic; otherwise
    // the store has derived them.
    if (store.areas.empty()) {
      prepare_results_in_place(value.get());
    } else {
      // List items and rows are paired by position below, so different lengths would read past one
      // of them.
      check(static_cast<size_t>(PyList_GET_SIZE(value.get())) == store.rows.size(),
            "results snapshot and store differ in length");
      std::vector<size_t> positions(store.rows.size());
      // All rows in file order, so item i is row i.
      for (size_t p = 0; p < positions.size(); ++p) positions[p] = p;
      prepare_derived_results(value.get(), store, positions);
    }
    return value.release();
  });
}

constexpr Parameter kValidImagesParams[] = {{"images"}};

// Whether every row's image is among `images` (not empty): a bitmap over the ids'
// range when it is at most a few megabytes (COCO's ids spread over a hundred times
// their count), else a hash set.
bool all_images_known(const std::vector<CompactRow>& rows, const std::vector<int64_t>& images) {
  const auto [lo, hi] = std::minmax_element(images.begin(), images.end());
  // Unsigned subtraction, because the distance between two int64 ids can exceed the int64 range.
  const uint64_t range = static_cast<uint64_t>(*hi) - static_cast<uint64_t>(*lo);
  // 2^25 bits are 4 MiB. A wider range still gets the bitmap when it takes fewer 64-bit words than
  // there are ids, so it stays no larger than the id list itself. The second test also rules out a
  // range for which range + 1 would overflow.
  if (range < (uint64_t{1} << 25) || range / 64 < images.size()) {
    std::vector<bool> known(static_cast<size_t>(range) + 1);
    for (const int64_t image : images)
      known[static_cast<size_t>(static_cast<uint64_t>(image) - static_cast<uint64_t>(*lo))] = true;
    return std::all_of(rows.begin(), rows.end(), [&](const CompactRow& row) {
      // An id below lo wraps to a huge number, so one comparison covers both ends: with lo 10 and
      // hi 20, image 9 gives 2^64 - 1, far above the range of 10.
      const uint64_t at = static_cast<uint64_t>(row.image_id) - static_cast<uint64_t>(*lo);
      return at <= range && known[static_cast<size_t>(at)];
    });
  }
  const std::unordered_set<int64_t> known(images.begin(), images.end());
  return std::all_of(rows.begin(), rows.end(),
                     [&](const CompactRow& row) { return known.count(row.image_id) != 0; });
}

PyObject* valid_images(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    const SharedAccess access(borrow_of(self));
    const Arguments arguments(kValidImagesMethod.signature, args, nargs, kwnames);
    const std::vector<int64_t> images = arguments.convert(0, to_i64_sequence);
    const CompactStore& store = store_of(self);
    bool valid = true;
    // A store without rows is valid for any list. The empty-list test comes first because
    // all_images_known dereferences the minimum and maximum.
    if (!store.rows.empty()) valid = !images.empty() && all_images_known(store.rows, images);
    return PyBool_FromLong(valid);
  });
}

constexpr Parameter kLvisParams[] = {{"image_ids"}, {"categories"}, {"verified"}, {"max_det"}};

// Positions (into the store) of the detections the federated evaluation sees, in
// the order they are returned.
std::vector<size_t> select_federated(const CompactStore& store,
                                     const std::vector<int64_t>& image_ids,
                                     const std::unordered_set<int64_t>& categories,
                                     const Verified& verified, DetectionCap max_det) {
  std::unordered_map<int64_t, std::vector<size_t>> candidates;
  // Only images with an entry in verified get a list; detections on other images are dropped in
  // the next loop.
  for (const auto& entry : verified) candidates.emplace(entry.first, std::vector<size_t>{});
  for (size_t p = 0; p < store.rows.size(); ++p) {
    const auto found = candidates.find(store.rows[p].image_id);
    // Rows are visited in file order, so each list starts out ascending.
    if (found != candidates.end()) found->second.push_back(p);
  }
  std::vector<size_t> selection;
  std::unordered_set<int64_t> visited;
  for (const int64_t image : image_ids) {
    // A repeated image id contributes its detections once.
    if (!visited.insert(image).second) continue;
    const auto found = candidates.find(image);
    if (found == candidates.end() || found->second.empty()) continue;
    std::vector<size_t>& list = found->second;
    // The cap counts detections of all categories. With a cap of 2 and scores 0.9 (category 1),
    // 0.8 (category 2) and 0.7 (category 1), asking for category 1 returns just the 0.9; the 0.7
    // does not move up. A list within the cap is not sorted and keeps file order.
    if (max_det.capped && list.size() > max_det.value) {
      // The sort is stable, so of equal scores at the cut the earlier record in the file is kept.
      std::stable_sort(list.begin(), list.end(), [&](size_t a, size_t b) {
        return store.rows[a].score > store.rows[b].score;
      });
      list.resize(static_cast<size_t>(max_det.value));
    }
    // Cannot fail: candidates was filled from the keys of verified, and the image was found there.
    const std::unordered_set<int64_t>& allowed = verified.at(image);
    for (const size_t p : list) {
      const int64_t category = store.rows[p].category_id;
      if (categories.count(category) && allowed.count(category)) selection.push_back(p);
    }
  }
  return selection;
}

PyObject* lvis_annotations(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const SharedAccess access(borrow_of(self));
    const Arguments arguments(kLvisAnnotationsMethod.signature, args, nargs, kwnames);
    const std::vector<int64_t> image_ids = arguments.convert(0, to_i64_sequence);
    const IdSet categories = arguments.convert(1, to_id_set);
    const Verified verified = arguments.convert(2, to_verified);
    const DetectionCap max_det = arguments.convert(3, to_detection_cap);
    const CompactStore& store = store_of(self);
    // Tested after the arguments are converted, so wrong arguments raise for a ground truth too.
    if (!store.is_results) Py_RETURN_NONE;

    const std::vector<size_t> selection =
        select_federated(store, image_ids, categories, verified, max_det);
    // slot_of[p]: where detection p goes in the result, or -1.
    std::vector<int64_t> slot_of(store.rows.size(), -1);
    // Turns the selection round, so one pass in file order can fill a list in another order. For
    // selection {4, 1}, slot_of[4] is 0 and slot_of[1] is 1: record 1 is read first but lands
    // second. No row is selected twice, because select_federated visits each image once.
    for (size_t s = 0; s < selection.size(); ++s) slot_of[selection[s]] = static_cast<int64_t>(s);
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(selection.size())));
    // Fills the slots with None, so the list is a valid object throughout, even if parsing fails
    // half way.
    for (size_t s = 0; s < selection.size(); ++s)
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(s), Py_NewRef(Py_None));

    JsonReader reader(store.snapshot.begin(), store.snapshot.size);
    const int c = reader.peek();
    if (c == JsonReader::kEnd) reader.fail_peek(JsonError::kEofWhileParsingValue);
    if (c != '[') reader.fail_invalid_type("a detection annotation array");
    reader.enter_array();
    const GcPause pause;
    KeyCache keys;
    ValueBuilder builder(reader, keys);
    size_t remaining = selection.size();
    bool first = true;
    // Advances the rows and the snapshot's records together; a step that did not consume exactly
    // one record would shift the ones after it.
    for (size_t p = 0; p < store.rows.size(); ++p) {
      if (!reader.array_next(first)) {
        // The array ended early. That matters only if a selected record has not been read yet.
        if (remaining > 0) {
          reader.unwind_array();
          reader.fail_message("missing selected annotation");
        }
        break;
      }
      if (slot_of[p] < 0) {
        // Records that were not selected are passed over without making Python objects, which is
        // the gain over annotations().
        reader.skip_value();
        continue;
      }
      PyObject* value = builder.value();
      // PyList_SET_ITEM does not release what it overwrites, so the old None is fetched first and
      // released afterwards.
      PyObject* old = PyList_GET_ITEM(list.get(), slot_of[p]);
      PyList_SET_ITEM(list.get(), slot_of[p], value);
      Py_DECREF(old);
      --remaining;
    }
    reader.array_end();
    reader.expect_end();

    if (store.areas.empty())
      prepare_results_in_place(list.get());
    else
      prepare_derived_results(list.get(), store, selection);
    // Both prepare functions number by place in this list. The ids are replaced by row + 1, the
    // ones annotations() gives: for selection {4, 1} they become 5 and 2 instead of 1 and 2.
    for (size_t s = 0; s < selection.size(); ++s) {
      Ref id = Ref::steal(PyLong_FromSize_t(selection[s] + 1));
      check_status(PyObject_SetItem(PyList_GET_ITEM(list.get(), static_cast<Py_ssize_t>(s)),
                                    id_key(), id.get()));
    }
    return list.release();
  });
}

constexpr Parameter kColumnsParams[] = {{"step", "1"}};

// The id and box columns of every step-th row as arrays, for checks of a file
// without its dicts (a sample of a large file costs no more than the sample).
PyObject* columns(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    const SharedAccess access(borrow_of(self));
    const Arguments arguments(kColumnsMethod.signature, args, nargs, kwnames);
    const uint64_t step = arguments.convert_or(0, uint64_t{1}, to_u64);
    // The step is a divisor below, so zero has to be refused first.
    if (step == 0) fail(ErrorKind::kValue, "step must be at least 1");
    const CompactStore& store = store_of(self);
    const size_t rows_in_store = store.rows.size();
    check(store.bboxes->size() == rows_in_store, "one box per store row");
    // Rounds up: 10 rows at step 4 give 9 / 4 + 1 = 3, that is rows 0, 4 and 8. An empty store is
    // handled apart because 0 - 1 would wrap to a huge count.
    const size_t n = rows_in_store == 0 ? 0 : (rows_in_store - 1) / step + 1;
    const bool rotated = !store.rotated.empty();
    check(!rotated || store.rotated.start.size() == rows_in_store + 1,
          "one rotated box per store row");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<int64_t> images(n);
    std::vector<int64_t> categories(n);
    // Starting from NaN lets the loop write just the values a row has; rotated rows leave these
    // four untouched.
    std::vector<double> boxes(4 * n, nan);
    std::vector<double> numbers(rotated ? 8 * n : 0, nan);
    for (size_t k = 0; k < n; ++k) {
      // At most the last row: k ends at n - 1, and (n - 1) * step is no more than rows - 1.
      const size_t i = k * step;
      images[k] = store.rows[i].image_id;
      categories[k] = store.rows[i].category_id;
      if (rotated) {
        double row[8];
        // Returns how many numbers the box has. A box of 5 fills the first five places of its
        // eight, and the other three stay NaN.
        const size_t count = rotated_numbers_of(*store.bboxes, store.rotated, i, row);
        std::copy(row, row + count, numbers.begin() + static_cast<ptrdiff_t>(8 * k));
        continue;  // no [x, y, w, h]: NaN
      }
      const Bbox& b = (*store.bboxes)[i];
      boxes[4 * k] = b.x;
      boxes[4 * k + 1] = b.y;
      boxes[4 * k + 2] = b.w;
      boxes[4 * k + 3] = b.h;
    }
    // Each vector below is moved into its array, so the shape comes from n and not from a vector's
    // size.
    const auto rows = static_cast<npy_intp>(n);
    Ref dict = Ref::steal(PyDict_New());
    Ref image_array = Ref::steal(array_from_vector(std::move(images), {rows}));
    Ref category_array = Ref::steal(array_from_vector(std::move(categories), {rows}));
    Ref box_array = Ref::steal(array_from_vector(std::move(boxes), {rows, 4}));
    check_status(PyDict_SetItemString(dict.get(), "image_id", image_array.get()));
    check_status(PyDict_SetItemString(dict.get(), "category_id", category_array.get()));
    check_status(PyDict_SetItemString(dict.get(), "bbox", box_array.get()));
    if (rotated) {
      Ref rotated_array = Ref::steal(array_from_vector(std::move(numbers), {rows, 8}));
      check_status(PyDict_SetItemString(dict.get(), "rotated", rotated_array.get()));
    }
    // The "keypoints" entry exists only if the store kept the records' raw spans; callers have to
    // expect it to be missing.
    if (!store.raw_spans.empty()) {
      std::vector<uint8_t> with_points(n, 0);
      for (size_t k = 0; k < n; ++k) {
        const RawSpans& spans = store.raw_spans[k * step];
        if (!spans.has_keypoints) continue;
        // Looks at the record's text in the snapshot without parsing it: "[ ]" gives 0, and "[0,
        // 0, 0]" gives 1.
        const std::string_view text(store.snapshot.begin() + spans.keypoints.start,
                                    spans.keypoints.end - spans.keypoints.start);
        // A non-empty array: anything inside its brackets but whitespace.
        with_points[k] = text.find_first_not_of("[] \t\r\n") != std::string_view::npos;
      }
      Ref points_array = Ref::steal(array_from_vector(std::move(with_points), {rows}));
      check_status(PyDict_SetItemString(dict.get(), "keypoints", points_array.get()));
    }
    return dict.release();
  });
}

// {category id: rows} over the whole store, in id order.
PyObject* category_counts(PyObject* self, PyObject*) {
  return guarded([&] {
    const SharedAccess access(borrow_of(self));
    const CompactStore& store = store_of(self);
    // Files hold few categories: counted in an array over their ids' range when it
    // is small (the usual 1 to a few thousand), else in a hash map with the last
    // entry remembered (long runs of one); then the few keys in order.
    std::vector<std::pair<int64_t, uint64_t>> counts;
    int64_t lo = 0, hi = 0;
    // Starts from a real id, since starting from 0 would stretch the range of a store whose ids
    // are all large.
    if (!store.rows.empty()) lo = hi = store.rows[0].category_id;
    for (const CompactRow& row : store.rows) {
      lo = std::min(lo, row.category_id);
      hi = std::max(hi, row.category_id);
    }
    const uint64_t range = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
    // Fewer than 2^20 counters of 8 bytes, so the array takes at most 8 MiB.
    if (range < (uint64_t{1} << 20)) {
      // An empty store also has range 0, but gets no counter at all and ends as an empty dict.
      std::vector<uint64_t> by_offset(store.rows.empty() ? 0 : static_cast<size_t>(range) + 1);
      for (const CompactRow& row : store.rows)
        ++by_offset[static_cast<size_t>(static_cast<uint64_t>(row.category_id) -
                                        static_cast<uint64_t>(lo))];
      // Offsets ascend, so the pairs come out in id order; ids in the range that no row uses have
      // a zero count and are left out.
      for (size_t i = 0; i < by_offset.size(); ++i)
        if (by_offset[i])
          counts.emplace_back(static_cast<int64_t>(static_cast<uint64_t>(lo) + i), by_offset[i]);
    } else {
      std::unordered_map<int64_t, uint64_t> by_id;
      int64_t last_id = 0;
      uint64_t* last = nullptr;
      for (const CompactRow& row : store.rows) {
        if (last == nullptr || row.category_id != last_id) {
          last_id = row.category_id;
          // The pointer stays good while the map grows, because an unordered_map does not move its
          // elements on a rehash. The ids 7, 7, 7, 9 need two lookups.
          last = &by_id[last_id];
        }
        ++*last;
      }
      counts.assign(by_id.begin(), by_id.end());
      // Pairs compare by id first, and the ids are unique, so the counts do not affect the order.
      std::sort(counts.begin(), counts.end());
    }
    Ref dict = Ref::steal(PyDict_New());
    // A Python dict keeps insertion order, which is how the sorted order reaches the caller.
    for (const auto& [category, count] : counts) {
      Ref key = Ref::steal(PyLong_FromLongLong(category));
      Ref value = Ref::steal(PyLong_FromUnsignedLongLong(count));
      check_status(PyDict_SetItem(dict.get(), key.get(), value.get()));
    }
    return dict.release();
  });
}

// How many records carry a "segmentation" that is not null (a record written as
// an array counts as carrying one): one pass over the snapshot, values skipped.
PyObject* segmentation_count(PyObject* self, PyObject*) {
  return guarded([&] {
    const SharedAccess access(borrow_of(self));
    const CompactStore& store = store_of(self);
    size_t count = 0;
    AnnotationWalk walk(store);
    JsonReader& r = walk.reader();
    std::string scratch;
    while (walk.next()) {
      if (r.peek() != '{') {
        r.skip_value();
        ++count;
        continue;
      }
      // Stays false when the record has no such member, since the callback is what sets it.
      bool present = false;
      read_member(r, "segmentation", scratch, [&] {
        // null is the only JSON value that starts with n, so one character decides. The value
        // still has to be skipped to leave the reader after it.
        present = r.peek() != 'n';
        r.skip_value();
      });
      count += present ? 1 : 0;
    }
    walk.finish();
    return PyLong_FromSize_t(count);
  });
}

// ---- properties

template <size_t (*Measure)(const CompactStore&)>
PyObject* size_property(PyObject* self, void*) {
  // A getter table needs a plain function per property; the template makes one from each measure
  // function, with the access handling written once.
  return guarded([&] {
    const SharedAccess access(borrow_of(self));
    return PyLong_FromSize_t(Measure(store_of(self)));
  });
}

size_t annotation_count(const CompactStore& store) { return store.annotation_count(); }
size_t snapshot_bytes(const CompactStore& store) { return store.snapshot.size; }
size_t column_bytes(const CompactStore& store) { return store.column_bytes(); }

// How the results were read (by the first record, as the COCO loader decides):
// "boxes", "rotated", "masks" or "keypoints"; None for a ground truth.
PyObject* result_kind(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    const SharedAccess access(borrow_of(self));
    const CompactStore& store = store_of(self);
    if (!store.is_results) Py_RETURN_NONE;
    switch (store.result_kind) {
      case ResultKind::kBoxes:
        return PyUnicode_FromString("boxes");
      case ResultKind::kRotated:
        return PyUnicode_FromString("rotated");
      case ResultKind::kMasks:
        return PyUnicode_FromString("masks");
      case ResultKind::kKeypoints:
        return PyUnicode_FromString("keypoints");
    }
    // Reached only if result_kind holds a value outside the four cases.
    check(false, "results of no known kind");
    return nullptr;
  });
}

// The null setters make the properties read-only, and the all-null entry marks the end of the
// table.
PyGetSetDef kProperties[] = {
    {"annotation_count", size_property<annotation_count>, nullptr, nullptr, nullptr},
    {"result_kind", result_kind, nullptr, nullptr, nullptr},
    {"snapshot_bytes", size_property<snapshot_bytes>, nullptr, nullptr, nullptr},
    {"column_bytes", size_property<column_bytes>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* repr(PyObject* self) {
  return guarded([&] {
    const SharedAccess access(borrow_of(self));
    const CompactStore& store = store_of(self);
    const std::string text = std::string("CompactBbox(") +
                             (store.is_results ? "results" : "ground truth") +
                             ", annotations=" + std::to_string(store.annotation_count()) +
                             ", snapshot_bytes=" + std::to_string(store.snapshot.size) +
                             ", column_bytes=" + std::to_string(store.column_bytes()) + ")";
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

}  // namespace

PyTypeObject* compact_bbox_type() {
  // Made once per process (the exec step makes it first); never freed.
  static OnceValue<PyTypeObject*> type;
  return type.get([] {
    // Static because the type goes on using the method table after it has been created; a local
    // array would be gone by then.
    static PyMethodDef methods[] = {
        *method_def(kAnnotationsMethod),       *method_def(kValidImagesMethod),
        *method_def(kLvisAnnotationsMethod),   *method_def(kColumnsMethod),
        *method_def(kSegmentationCountMethod), *method_def(kCategoryCountsMethod),
        {nullptr, nullptr, 0, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<CompactStore>)},
        {Py_tp_methods, methods},
        {Py_tp_getset, kProperties},
        {Py_tp_repr, reinterpret_cast<void*>(repr)},
        {Py_tp_doc, const_cast<char*>("")},
        {0, nullptr},
    };
    // The flags do not allow subclassing, which is why the exact type comparisons below are
    // enough.
    static PyType_Spec type_spec = {"tallyframe._korrel.CompactBbox", sizeof(CompactInstance), 0,
                                    Py_TPFLAGS_DEFAULT, slots};
    return create_heap_type(type_spec, false);
  });
}

const CompactStore* compact_store_of(PyObject* obj) {
  // Null tells the caller that the object is not a compact store. A non-null pointer leads into
  // obj, so it must not outlive the caller's reference.
  return Py_TYPE(obj) == compact_bbox_type() ? &store_of(obj) : nullptr;
}

BorrowFlag* compact_borrow_of(PyObject* obj) {
  // Lets code outside the class take the same borrow flag that the methods here use before reading
  // the store.
  return Py_TYPE(obj) == compact_bbox_type() ? &borrow_of(obj) : nullptr;
}

const Function kLoadCompactBboxFunction{
    {"load_compact_bbox", nullptr, kLoadParams}, "", load_compact_bbox};

// Methods without arguments sit in the last field; those that take arguments use the field before
// it.
const Function kAnnotationsMethod{{"annotations", "CompactBbox", {}}, "", nullptr, annotations};
const Function kValidImagesMethod{
    {"valid_images", "CompactBbox", kValidImagesParams}, "", valid_images};
const Function kLvisAnnotationsMethod{
    {"lvis_annotations", "CompactBbox", kLvisParams},
    "Materialize only federated detections, without building the public\n"
    "annotation indexes or releasing the immutable snapshot. The official\n"
    "global image cap precedes category/federated filtering.",
    lvis_annotations};

const Function kColumnsMethod{
    {"columns", "CompactBbox", kColumnsParams},
    "{\"image_id\", \"category_id\": int64 [N], \"bbox\": float64 [N, 4]}\n"
    "of the store's rows 0, step, 2 * step, ...; a store of rotated boxes also\n"
    "has \"rotated\": float64 [N, 8], each box's 5 or 8 numbers (NaN after them),\n"
    "and NaN in \"bbox\"; a store with keypoints also has \"keypoints\": uint8 [N],\n"
    "1 where the record's keypoints array is not empty.",
    columns};
const Function kCategoryCountsMethod{{"category_counts", "CompactBbox", {}},
                                     "{category id: rows} of the whole store.",
                                     nullptr,
                                     category_counts};
const Function kSegmentationCountMethod{{"segmentation_count", "CompactBbox", {}},
                                        "How many records carry a segmentation that is not null.",
                                        nullptr,
                                        segmentation_count};

const Class kCompactBboxClass{"CompactBbox", compact_bbox_type};

const Area kCompactStoreArea{kClassTable<&kCompactBboxClass>,
                             kFunctionTable<&kLoadCompactBboxFunction>};

}  // namespace tallyframe::py
