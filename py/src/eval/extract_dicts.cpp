// Reading lists of COCO annotation dicts into AnnotationColumns.
//
// The reader holds the interpreter lock throughout. Boxes and keypoints go straight
// into the columns; a mask is only described here (a MaskJob) and rasterised by the
// pipeline's worker while the reader goes on.
#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <string>
#include <utility>

#include "eval/evaluator.hpp"
#include "lib/args.hpp"
#include "lib/errors.hpp"
#include "lib/once.hpp"
#include "mask/rle_dict.hpp"
#include "tallyframe/checkpoint.hpp"
#include "tallyframe/error.hpp"
#include "tallyframe/track.hpp"

namespace tallyframe::py {
namespace {

enum Key {
  kImageId,
  kCategoryId,
  kId,
  kScore,
  kBbox,
  kArea,
  kIscrowd,
  kNumKeypoints,
  kKeypoints,
  kSegmentation,
  kVideoId,
  kSegmentations,
  kAreas,
  kKeyCount,
};

// Interned once per process; never freed.
const std::array<PyObject*, kKeyCount>& interned_keys() {
  static OnceValue<std::array<PyObject*, kKeyCount>> keys;
  return keys.get([] {
    constexpr const char* kNames[kKeyCount] = {
        "image_id", "category_id",   "id",        "score",        "bbox",     "area",
        "iscrowd",  "num_keypoints", "keypoints", "segmentation", "video_id", "segmentations",
        "areas",
    };
    std::array<PyObject*, kKeyCount> out{};
    for (size_t i = 0; i < kKeyCount; ++i) out[i] = interned(kNames[i]);
    return out;
  });
}

// The lookup keys of one list. Dicts made by one JSON parse or one unpickling
// share their key objects; looking up with those very objects (taken from the
// first dict) ends each lookup at the identity check instead of comparing
// characters. Equal strings find the same entries, so other dicts are read alike.
class ListKeys {
 public:
  explicit ListKeys(PyObject* first) {
    for (size_t i = 0; i < kKeyCount; ++i) keys_[i] = Ref::borrow(interned_keys()[i]);
    if (first == nullptr || !PyDict_Check(first)) return;
    const CriticalSection still(first);
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(first, &position, &key, &value)) {
      if (!PyUnicode_CheckExact(key)) continue;
      for (Ref& ours : keys_) {
        if (key != ours.get() && PyUnicode_Compare(key, ours.get()) == 0) ours = Ref::borrow(key);
      }
    }
  }
  PyObject* operator[](Key key) const { return keys_[key].get(); }

 private:
  std::array<Ref, kKeyCount> keys_;
};

// The value under `key` (a strong reference, since converting a value may run
// Python code that changes the dict), or an empty Ref when absent.
Ref lookup_present(PyObject* dict, PyObject* key) { return dict_item(dict, key); }

// As lookup_present, with None counting as absent.
Ref lookup(PyObject* dict, PyObject* key) {
  Ref value = lookup_present(dict, key);
  if (value.get() == Py_None) return Ref();
  return value;
}

[[noreturn]] void bbox_length_error() { raise(PyExc_ValueError, "'bbox' must have 4 entries"); }

[[noreturn]] void triplet_error() {
  raise(PyExc_ValueError, "keypoints must contain the same number of x/y/visibility triplets");
}

Bbox read_bbox(PyObject* value) {
  if (value == nullptr) return Bbox{0, 0, 0, 0};
  if (PyList_Check(value) && PyList_GET_SIZE(value) == 4) {
    double v[4];
    for (Py_ssize_t j = 0; j < 4; ++j) {
      // Re-checked: converting an item may run code that shrinks the list.
      Ref item = PyList_GET_SIZE(value) == 4 ? list_item(value, j) : Ref();
      if (!item) bbox_length_error();
      v[j] = to_f64(item.get());
    }
    return Bbox{v[0], v[1], v[2], v[3]};
  }
  const std::vector<double> v = to_f64_sequence(value);
  if (v.size() != 4) bbox_length_error();
  return Bbox{v[0], v[1], v[2], v[3]};
}

void append_ring(PyObject* ring, std::vector<double>& coords) {
  if (PyList_Check(ring)) {
    for (Py_ssize_t j = 0;; ++j) {
      Ref item = list_item(ring, j);
      if (!item) break;
      coords.push_back(to_f64(item.get()));
    }
    return;
  }
  const std::vector<double> values = to_f64_sequence(ring);
  coords.insert(coords.end(), values.begin(), values.end());
}

MaskSource read_mask_source(PyObject* segmentation, const Bbox& box) {
  if (segmentation == nullptr) return BoxSource{box};
  if (PyDict_Check(segmentation)) {
    Ref counts = lookup_present(segmentation, counts_key());
    if (!counts) raise(PyExc_ValueError, "RLE segmentation is missing 'counts'");
    std::span<const char> text;
    std::string storage;
    if (byte_counts_text(counts.get(), text, storage)) {
      return CompressedSource{std::string(text.data(), text.size())};
    }
    if (PyUnicode_Check(counts.get())) {
      Py_ssize_t length = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(counts.get(), &length);
      if (utf8 == nullptr) throw_error_set();
      return CompressedSource{std::string(utf8, static_cast<size_t>(length))};
    }
    return UncompressedSource{to_u32_sequence(counts.get())};
  }
  PolygonsSource polygons;
  Ref iterator = Ref::steal(PyObject_GetIter(segmentation));
  while (PyObject* next = PyIter_Next(iterator.get())) {
    Ref ring = Ref::steal(next);
    append_ring(ring.get(), polygons.coords);
    check(polygons.coords.size() <= 0xFFFFFFFFull, "polygon has more than 2^32 coordinates");
    polygons.ring_ends.push_back(static_cast<uint32_t>(polygons.coords.size()));
  }
  if (PyErr_Occurred()) throw_error_set();
  return polygons;
}

// The numbers of a rotated box (5 or 8), refused with a ValueError naming the
// record when they are no box.
std::vector<double> rotated_numbers(PyObject* value, Side side, Py_ssize_t i) {
  const std::string record =
      std::string(side == Side::kGroundTruth ? "ground truth " : "detection ") + std::to_string(i);
  if (value == nullptr) fail(ErrorKind::kKey, record + " is missing 'bbox'");
  const std::vector<double> v = to_f64_sequence(value);
  if (const char* refusal = rotated_refusal(v.data(), v.size()))
    raise(PyExc_ValueError,
          record + ": " + refusal +
              (v.size() == 5 || v.size() == 8 ? "" : "; got " + std::to_string(v.size())));
  return v;
}

// Item i of a keypoint sequence of length n: a list by position, anything else by
// integer subscription.
Ref keypoint_item(PyObject* value, Py_ssize_t i) {
  if (PyList_Check(value)) {
    Ref item = list_item(value, i);
    if (!item) triplet_error();  // shrunk while being read
    return item;
  }
  if (PySequence_Check(value)) return Ref::steal(PySequence_GetItem(value, i));
  Ref index = Ref::steal(PyLong_FromSsize_t(i));
  return Ref::steal(PyObject_GetItem(value, index.get()));
}

// Returns false when the row has no keypoints.
bool read_keypoints(PyObject* value, Side side, size_t list_length, AnnotationColumns& columns) {
  if (value == nullptr) return false;
  auto& geometry = std::get<Keypoints>(columns.geometry);
  const Py_ssize_t n = PyObject_Length(value);
  if (n < 0) throw_error_set();
  const auto count = static_cast<uint64_t>(n);
  if (count % 3 != 0 || (columns.num_keypoints != 0 && count != 3 * columns.num_keypoints))
    triplet_error();
  if (count == 0) return false;
  if (columns.num_keypoints == 0) {
    columns.num_keypoints = count / 3;
    geometry.coords.reserve(2 * columns.num_keypoints * list_length);
    if (side == Side::kGroundTruth)
      geometry.visibility.reserve(columns.num_keypoints * list_length);
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = keypoint_item(value, i);
    const double number = to_f64(item.get());
    if (i % 3 != 2) {
      geometry.coords.push_back(number);
    } else if (side == Side::kGroundTruth) {
      geometry.visibility.push_back(number > 0 ? 1 : 0);  // NaN is unlabelled
    }
  }
  return true;
}

// An image or category id: an int, or a float with an integral value (JSON
// writers that emit every number as a float give 1.0; dict lookups treat it as
// 1, so the reference scores it as 1). Anything else raises to_i64's TypeError.
int64_t read_id(PyObject* value) {
  if (PyFloat_Check(value)) {
    const double number = PyFloat_AS_DOUBLE(value);
    // 2^63 is exact in a double; the cast is defined for integral values in range.
    if (number == std::floor(number) && number >= -0x1p63 && number < 0x1p63) {
      return static_cast<int64_t>(number);
    }
  }
  return to_i64(value);
}

// The mean of a ground-truth track's non-null "areas" (none: the key is required,
// as the areas read from the file are what area ranges judge).
double read_track_area(PyObject* areas, Py_ssize_t i) {
  if (areas == nullptr)
    fail(ErrorKind::kKey, "ground truth " + std::to_string(i) + " is missing 'areas'");
  std::vector<double> values;
  Ref iterator = Ref::steal(PyObject_GetIter(areas));
  while (PyObject* next = PyIter_Next(iterator.get())) {
    Ref item = Ref::steal(next);
    if (item.get() != Py_None) values.push_back(to_f64(item.get()));
  }
  if (PyErr_Occurred()) throw_error_set();
  return mean_track_area(values);
}

// The size of a frame's mask: an RLE dict's own "size" when it has one (a
// result of another resolution is compared as such), else the video's.
ImageSize frame_size(PyObject* frame, ImageSize video) {
  if (!PyDict_Check(frame)) return video;
  Ref size = lookup(frame, size_key());
  if (!size) return video;
  const std::vector<uint32_t> hw = to_u32_sequence(size.get());
  if (hw.size() != 2) raise(PyExc_ValueError, "RLE 'size' must be [height, width]");
  return ImageSize{hw[0], hw[1]};
}

// Appends a track's frames: a job per present (truthy) frame, absent ones marked.
void read_track(PyObject* segmentations, ImageSize video, bool ground_truth,
                AnnotationColumns& columns, MaskRasteriser& rasteriser, uint32_t& present) {
  auto& tracks = std::get<Tracks>(columns.geometry);
  if (segmentations != nullptr) {
    Ref iterator = Ref::steal(PyObject_GetIter(segmentations));
    while (PyObject* next = PyIter_Next(iterator.get())) {
      Ref frame = Ref::steal(next);
      const int truthy = PyObject_IsTrue(frame.get());
      if (truthy < 0) throw_error_set();
      if (truthy == 0) {
        tracks.frame_mask.push_back(Tracks::kAbsentFrame);
        continue;
      }
      const ImageSize size = frame_size(frame.get(), video);
      check_mask_size(size.height, size.width);
      MaskJob job{read_mask_source(frame.get(), Bbox{0, 0, 0, 0}), size.height, size.width};
      if (ground_truth)
        columns.mask_digests.push_back(mask_source_digest(job.source, job.height, job.width));
      rasteriser.push(std::move(job));
      check(present < Tracks::kAbsentFrame, "more than 2^32 - 1 track frames");
      tracks.frame_mask.push_back(present++);
    }
    if (PyErr_Occurred()) throw_error_set();
  }
  tracks.row_start.push_back(tracks.frame_mask.size());
}

}  // namespace

void read_annotation_list(PyObject* list, Side side, GeometryKind kind, const Lookups& lookups,
                          AnnotationColumns& columns, MaskRasteriser& rasteriser,
                          ExtractionTimings& timings, std::vector<size_t>& rows_without_keypoints,
                          const AngleConvention& angles) {
  const uint64_t start = monotonic_ns();
  const bool ground_truth = side == Side::kGroundTruth;
  const bool tracks = kind == GeometryKind::kTracks;
  const bool masks = carries_masks(kind) || tracks;
  uint32_t present_frames = 0;
  const Py_ssize_t initial_length = PyList_GET_SIZE(list);
  const auto list_length = static_cast<size_t>(initial_length);
  const ListKeys k(list_item(list, 0).get());

  Py_ssize_t without_score = -1;  // the first detection without a score, refused at the end
  NotConvexRows not_convex_rows;
  // Python code run by a conversion may shrink or grow the list: stop at its
  // current end, and never read past the length it had at the start.
  for (Py_ssize_t i = 0; i < initial_length; ++i) {
    Ref item = list_item(list, i);
    if (!item) break;
    PyObject* ann = item.get();
    if (!PyDict_Check(ann)) raise(PyExc_ValueError, "annotations must be dicts");

    // A track belongs to a video, which stands where an image does.
    Ref image_value = lookup(ann, k[tracks ? kVideoId : kImageId]);
    if (!image_value)
      fail(ErrorKind::kKey,
           tracks ? "annotation is missing 'video_id'" : "annotation is missing 'image_id'");
    const int64_t image_id = read_id(image_value.get());
    Ref category_value = lookup(ann, k[kCategoryId]);
    const int64_t category_id = category_value ? read_id(category_value.get()) : -1;
    Ref id_value = lookup(ann, k[kId]);
    columns.ids.push_back(id_value ? to_i64(id_value.get()) : static_cast<int64_t>(i) + 1);
    columns.image_index.push_back(position_of(lookups.image, image_id));
    columns.category_index.push_back(position_of(lookups.category, category_id));

    Ref score_value = lookup(ann, k[kScore]);
    if (!score_value && !ground_truth && without_score < 0) without_score = i;
    columns.scores.push_back(score_value ? to_f64(score_value.get()) : 0.0);
    Ref bbox_value = lookup(ann, k[kBbox]);
    Bbox box{0, 0, 0, 0};
    RotatedBox rotated;
    double box_area = 0;
    if (kind == GeometryKind::kRotatedBoxes) {
      const std::vector<double> v = rotated_numbers(bbox_value.get(), side, i);
      bool not_convex = false;
      rotated =
          rotated_from_numbers(v.data(), v.size(), angles.unit, angles.sense, not_convex, box_area);
      if (not_convex && not_convex_rows.count++ == 0)
        not_convex_rows.first = static_cast<size_t>(i);
    } else {
      box = read_bbox(bbox_value.get());
      box_area = box.w * box.h;
    }
    if (tracks) {
      // A detection track's area comes from its masks once they are made.
      columns.areas.push_back(ground_truth ? read_track_area(lookup(ann, k[kAreas]).get(), i) : 0);
    } else {
      Ref area_value = lookup(ann, k[kArea]);
      columns.areas.push_back(area_value ? to_f64(area_value.get()) : box_area);
    }
    Ref crowd_value = lookup(ann, k[kIscrowd]);
    const uint8_t crowd = crowd_value && to_i64(crowd_value.get()) != 0 ? 1 : 0;
    columns.iscrowd.push_back(crowd);

    uint8_t ignore = 0;
    if (ground_truth) {
      ignore = crowd;
      if (kind == GeometryKind::kKeypoints) {
        Ref visible_value = lookup(ann, k[kNumKeypoints]);
        if (!visible_value || to_i64(visible_value.get()) == 0) ignore = 1;
      }
    }
    columns.ignore.push_back(ignore);
    columns.unmatched_ignore.push_back(0);

    switch (kind) {
      case GeometryKind::kBoxes:
        std::get<Boxes>(columns.geometry).boxes.push_back(box);
        break;
      case GeometryKind::kRotatedBoxes:
        std::get<RotatedBoxes>(columns.geometry).boxes.push_back(rotated);
        break;
      case GeometryKind::kMasks:
      case GeometryKind::kMasksAndBoundaries: {
        const auto size = lookups.size.find(image_id);
        if (size == lookups.size.end())
          fail(ErrorKind::kKey, "no image entry for image_id " + std::to_string(image_id));
        check_mask_size(size->second.height, size->second.width);
        Ref segmentation = lookup(ann, k[kSegmentation]);
        MaskJob job{read_mask_source(segmentation.get(), box), size->second.height,
                    size->second.width};
        if (ground_truth)
          columns.mask_digests.push_back(mask_source_digest(job.source, job.height, job.width));
        rasteriser.push(std::move(job));
        break;
      }
      case GeometryKind::kTracks: {
        const auto size = lookups.size.find(image_id);
        if (size == lookups.size.end())
          fail(ErrorKind::kKey, "no video entry for video_id " + std::to_string(image_id));
        Ref segmentations = lookup(ann, k[kSegmentations]);
        read_track(segmentations.get(), size->second, ground_truth, columns, rasteriser,
                   present_frames);
        break;
      }
      case GeometryKind::kKeypoints: {
        if (ground_truth) columns.boxes.push_back(box);
        Ref keypoints = lookup(ann, k[kKeypoints]);
        if (!read_keypoints(keypoints.get(), side, list_length, columns)) {
          rows_without_keypoints.push_back(static_cast<size_t>(i));
        }
        break;
      }
    }
    if (masks) rasteriser.send_if_full();
    if ((i & 4095) == 4095) checkpoint();  // a pending signal ends the read here
  }
  // After the loop, so that a malformed record anywhere is reported as before.
  if (without_score >= 0)
    fail(ErrorKind::kKey, missing_score_message(static_cast<size_t>(without_score)));
  warn_not_convex(side, not_convex_rows);
  (ground_truth ? timings.gt_read : timings.dt_read).fetch_add(elapsed_ns(start));
}

void warn_not_convex(Side side, const NotConvexRows& rows) {
  if (rows.count == 0) return;
  const std::string message =
      std::string(side == Side::kGroundTruth ? "ground truth " : "detection ") +
      std::to_string(rows.first) +
      (rows.count > 1 ? " and " + std::to_string(rows.count - 1) + " more" : "") +
      ": the corners of a rotated box do not trace a convex quadrilateral; evaluated as "
      "their convex hull";
  if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) < 0) throw_error_set();
}

}  // namespace tallyframe::py
